#!/usr/bin/env python3
"""Prints one value of a YAML configuration file, by its dotted key.

    scripts/conf-value.py FILE KEY        # e.g. .run/config/zerra.conf api.restful

Prints an empty line for a missing key or an empty value; exits 1 when the file
cannot be read or is not YAML. The controller rewrites its configuration on a port
change, with or without quotes: this reads whatever YAML it wrote.
"""
import sys

import yaml


def main():
    if len(sys.argv) != 3:
        print("usage: conf-value.py FILE KEY", file=sys.stderr)
        return 2
    path, key = sys.argv[1], sys.argv[2]
    try:
        with open(path, encoding="utf-8") as f:
            value = yaml.safe_load(f)
    except (OSError, yaml.YAMLError) as e:
        print(f"{path}: {e}", file=sys.stderr)
        return 1
    for part in key.split("."):
        value = value.get(part) if isinstance(value, dict) else None
    print("" if value is None else value)
    return 0


if __name__ == "__main__":
    sys.exit(main())
