// Records used by the loader's tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/config/schema.h"

namespace zerra::config::testrec {

// Plain records that bind configuration keys to their members, nested so that one tree covers
// scalars, sections, optionals, lists and maps. Conf holds Inner and Item, and Item holds an
// optional Inner, so the tables chain through each type's ConfigFields().
struct Inner {
  int A = 0;
  std::string B;
  bool operator==(const Inner&) const = default;
  static const Fields<Inner>& ConfigFields() {
    // Built once, on the first call; the returned reference stays valid afterwards.
    static const Fields<Inner> f{
        {"a", &Inner::A, "7"},
        {"b", &Inner::B, "bee"},
    };
    return f;
  }
};

struct Item {
  std::string Name;
  int Port = 0;
  std::optional<Inner> Opt;
  // Conf's defaulted comparison needs this one and Inner's; without equality WatchConfig() is
  // unavailable.
  bool operator==(const Item&) const = default;
  static const Fields<Item>& ConfigFields() {
    static const Fields<Item> f{
        {"name", &Item::Name},
        {"port", &Item::Port, "80"},
        {"opt", &Item::Opt},
    };
    return f;
  }
};

struct Conf {
  std::string Mode;
  Inner Section;
  // Optional, so an absent section can differ from one holding only defaults.
  std::optional<Inner> Maybe;
  std::vector<Item> Items;
  std::map<std::string, bool> Flags;
  std::vector<std::string> Tags;
  // Default texts use different notations: 0x1F is 31, 0o17 is 15, 0b101 is 5.
  int Hex = 0, Oct = 0, LeadingZero = 0, Bin = 0, Under = 0;
  int NoDefault = 0;
  int Defaulted = 0;
  // Unsigned matters: the default 52762 exceeds 32767, the signed 16-bit maximum.
  uint16_t Port = 0;
  double Ratio = 0;
  bool On = false;
  // Bound without a key or default text.
  int Derived = 0;  // computed by the owner
  bool operator==(const Conf&) const = default;
  static const Fields<Conf>& ConfigFields() {
    static const Fields<Conf> f{
        {"mode", &Conf::Mode, "pro"},
        {"section", &Conf::Section},
        {"maybe", &Conf::Maybe},
        {"items", &Conf::Items},
        {"flags", &Conf::Flags},
        {"tags", &Conf::Tags},
        {"hex", &Conf::Hex, "0x1F"},
        {"oct", &Conf::Oct, "0o17"},
        {"leading_zero", &Conf::LeadingZero, "017"},
        {"bin", &Conf::Bin, "0b101"},
        {"under", &Conf::Under, "1_000"},
        {"NoDefault", &Conf::NoDefault},
        {"Defaulted", &Conf::Defaulted, "5"},
        {"port", &Conf::Port, "52762"},
        {"ratio", &Conf::Ratio, "0.5"},
        {"on", &Conf::On, "true"},
        Resolved(&Conf::Derived),
    };
    return f;
  }
};

}  // namespace zerra::config::testrec
