/*
 * Loads named zones from TZif files and answers which offset is in force at an instant, and from
 * when to when. Location::Load() checks the name, looks in the cache, and otherwise reads and
 * parses the file and stores the Zone; the Location then holds a plain pointer into the cache, so
 * a stored Zone must stay in place and unchanged. A lookup uses the listed changes first and the
 * footer rule after the last of them. Periods include their start and exclude their end, with the
 * int64 limits standing for an open side.
 */
#include "modules/tbrc/zoneinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/printf.h"
#include "modules/tbrc/civil.h"

namespace zerra::tbrc {
namespace {

constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max();
// Real offsets stay within about 16 hours of UTC; anything beyond a day is a broken file.
constexpr int32_t kMaxOffset = 26 * 3600;

// ---- the rule text ----------------------------------------------------------

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // Reads name, offset, then optionally a second name, its offset and the two change days. The
  // helpers advance pos_ as they match and do not rewind, so a failed one ends the parse.
  // "CET-1CEST,M3.5.0,M10.5.0/3" gives a std_offset of 3600 and, by the one-hour default, a
  // dst_offset of 7200.
  std::optional<ZoneRule> Parse() {
    ZoneRule r;
    int32_t off;
    if (!Name() || !Offset(24, off)) return std::nullopt;
    r.std_offset = -off;  // the text counts hours west of UTC
    if (Done()) return r;
    if (!Name()) return std::nullopt;
    r.has_dst = true;
    r.dst_offset = r.std_offset + 3600;
    // A comma here means that no second offset is given and the default stays.
    if (!Done() && Peek() != ',') {
      if (!Offset(24, off)) return std::nullopt;
      r.dst_offset = -off;
    }
    // With a second name both change days are required, so "CET-1CEST" alone is refused, as is
    // text left over after the second day.
    if (!Eat(',') || !Day(r.start) || !Eat(',') || !Day(r.end) || !Done()) return std::nullopt;
    return r;
  }

 private:
  bool Done() const { return pos_ == s_.size(); }
  // The NUL at the end of the text matches none of the characters asked for, so Eat() needs no
  // check of its own.
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // "CET", or "<+03>" for names with digits and signs.
  bool Name() {
    size_t start = pos_;
    if (Eat('<')) {
      while (!Done() && (Alpha(Peek()) || Digit(Peek()) || Peek() == '+' || Peek() == '-')) ++pos_;
      // The 1 taken off is the "<": "<+03>" has three characters and passes, "<+3>" has two and
      // does not.
      return pos_ - start - 1 >= 3 && Eat('>');
    }
    while (!Done() && Alpha(Peek())) ++pos_;
    return pos_ - start >= 3;
  }

  // Takes three digits at most, which keeps `out` below 1000 and free of overflow; a fourth digit
  // is left for the next step, which does not accept it.
  bool Number(int max, int& out) {
    size_t start = pos_;
    out = 0;
    while (!Done() && Digit(Peek()) && pos_ - start < 3) out = out * 10 + (s_[pos_++] - '0');
    return pos_ > start && out <= max;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  bool Offset(int max_hours, int32_t& out) {
    // The comma expression eats an optional plus and yields 1. The sign covers the whole offset:
    // "-5:45" is -(5 * 3600 + 45 * 60) = -20700, which Parse() turns into 20700 east.
    int sign = Eat('-') ? -1 : (Eat('+'), 1);
    int h, m = 0, sec = 0;
    if (!Number(max_hours, h)) return false;
    // Seconds are accepted only after minutes, and a colon with no number after it fails.
    if (Eat(':') && (!Number(59, m) || (Eat(':') && !Number(59, sec)))) return false;
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  // The first character picks the form: J, M, or a bare number. Without a "/" part d.time keeps
  // its default of 02:00.
  bool Day(ZoneRule::Day& d) {
    if (Eat('J')) {
      d.kind = ZoneRule::Day::kJulian;
      if (!Number(365, d.n) || d.n < 1) return false;
    } else if (Eat('M')) {
      d.kind = ZoneRule::Day::kMonthWeek;
      if (!Number(12, d.month) || d.month < 1 || !Eat('.') || !Number(5, d.week) || d.week < 1 || !Eat('.') ||
          !Number(6, d.weekday))
        return false;
    } else {
      d.kind = ZoneRule::Day::kZeroBased;
      if (!Number(365, d.n)) return false;
    }
    // Versions 3 and later allow -167 to 167 hours, so a change can fall on another day.
    return !Eat('/') || Offset(167, d.time);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

int64_t DayOf(int64_t year, const ZoneRule::Day& d) {
  const int64_t jan1 = civil::DaysFromCivil(year, 1, 1);
  switch (d.kind) {
    case ZoneRule::Day::kJulian:
      // Day numbers from 60 on move by one in a leap year to pass over 29 February: J60 is jan1 +
      // 59 in 2023 and jan1 + 60 in 2024, 1 March both times.
      return jan1 + d.n - 1 + (civil::IsLeap(year) && d.n >= 60 ? 1 : 0);
    case ZoneRule::Day::kZeroBased:
      return jan1 + d.n;
    case ZoneRule::Day::kMonthWeek:
      break;
  }
  const int64_t first = civil::DaysFromCivil(year, d.month, 1);
  // Days from the 1st to the first such weekday, plus whole weeks. For M10.5.0 in 2024 the 1st is
  // a Tuesday, so 5 + 28 = 33 runs past October and drops to 26, the 27th; for M3.5.0 the 1st is a
  // Friday, so 2 + 28 = 30 stands, the 31st.
  int64_t day = civil::FloorMod(d.weekday - civil::WeekdayOfDays(first), 7) + (d.week - 1) * 7;
  if (day >= civil::DaysIn(year, d.month)) day -= 7;  // week 5: the last such weekday
  return first + day;
}

// ---- the zone file ----------------------------------------------------------

class FileReader {
 public:
  explicit FileReader(std::string_view d) : d_(d) {}
  size_t Left() const { return d_.size() - pos_; }
  // Compares with what is left before adding, so a huge count cannot wrap pos_.
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    pos_ += n;
    return true;
  }
  // The caller must have checked Left(): substr would shorten the view, but pos_ moves by the full
  // n.
  std::string_view Take(size_t n) {
    auto out = d_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Big-endian, signed; the caller has checked that the bytes are there.
  int64_t Int(int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = v << 8 | static_cast<uint8_t>(d_[pos_++]);
    // Goes through 32 bits to extend the sign: ff ff b9 b0 becomes -18000 and not 4294949296.
    if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  uint8_t Byte() { return static_cast<uint8_t>(d_[pos_++]); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// The counts come from 32-bit fields and are held in 64 bits, so the sum in BlockSize() cannot
// overflow, whatever a file claims.
struct Header {
  char version = 0;
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;

  // Bytes of the data block that follows, with `ts`-byte times.
  uint64_t BlockSize(int ts) const {
    // A change takes its time and a one-byte type index, a type six bytes, a leap second its time
    // and four more. Three changes, two types and four name characters with 8-byte times make 24 +
    // 3 + 12 + 4 = 43.
    return time * ts + time + type * 6 + chars + leap * (ts + 4) + isstd + isut;
  }
};

class ZoneFileParser {
 public:
  ZoneFileParser(std::string_view name, std::string_view data) : name_(name), r_(data) {}

  Result<Zone> Parse() {
    Header h;
    if (Err e = ReadHeader(h)) return Fail(e);
    int ts = 4;
    // A version 1 file has a NUL in this place, which is below '2', so its single 32-bit block is
    // used and no footer is expected.
    if (h.version >= '2') {
      // The second header and block repeat the data with 64-bit times.
      if (!r_.Skip(h.BlockSize(4))) return Bad("truncated");
      if (Err e = ReadHeader(h)) return Fail(e);
      ts = 8;
    }
    // This one check covers all that ReadBlock() reads, so the reads there go unchecked. It also
    // has to come before the vectors are sized from the counts.
    if (h.BlockSize(ts) > r_.Left()) return Bad("truncated");
    Zone z;
    z.name = std::string(name_);
    if (Err e = ReadBlock(h, ts, z)) return Fail(e);
    if (h.version >= '2') {
      if (Err e = ReadFooter(z)) return Fail(e);
    }
    return z;
  }

 private:
  std::unexpected<Err> Bad(std::string_view why) const {
    return Fail(Errorf("time zone %s: malformed zone file (%s)", name_, why));
  }

  Err ReadHeader(Header& h) {
    if (r_.Left() < 44) return Bad("truncated").error();
    if (r_.Take(4) != "TZif") return Bad("not a zone file").error();
    // Takes the version byte together with the 15 reserved bytes after it, which are not looked
    // at.
    h.version = r_.Take(16)[0];
    if (h.version != 0 && (h.version < '2' || h.version > '9')) return Bad("unknown version").error();
    // The cast keeps a count with its top bit set large and positive instead of negative.
    h.isut = static_cast<uint32_t>(r_.Int(4));
    h.isstd = static_cast<uint32_t>(r_.Int(4));
    h.leap = static_cast<uint32_t>(r_.Int(4));
    h.time = static_cast<uint32_t>(r_.Int(4));
    h.type = static_cast<uint32_t>(r_.Int(4));
    h.chars = static_cast<uint32_t>(r_.Int(4));
    // At least one type is needed because offsets[0] serves the time before the first change, and
    // a one-byte index reaches 256 at most. The flag lists are either absent or as long as the
    // type list.
    if (h.type == 0 || h.type > 256 || (h.isut != 0 && h.isut != h.type) ||
        (h.isstd != 0 && h.isstd != h.type))
      return Bad("inconsistent counts").error();
    return {};
  }

  // The reads must follow the order of the file: times, type indices, types, then the parts that
  // are skipped.
  Err ReadBlock(const Header& h, int ts, Zone& z) {
    z.when.resize(h.time);
    for (auto& w : z.when) w = r_.Int(ts);
    // Zone::Lookup() searches by halves and needs the times strictly ascending, so two equal times
    // are refused too.
    for (size_t i = 1; i < z.when.size(); ++i)
      if (z.when[i] <= z.when[i - 1]) return Bad("changes out of order").error();
    std::vector<uint8_t> idx(h.time);
    for (auto& i : idx) {
      i = r_.Byte();
      if (i >= h.type) return Bad("type index out of range").error();
    }
    std::vector<int32_t> offsets(h.type);
    for (auto& o : offsets) {
      int64_t off = r_.Int(4);
      uint8_t dst = r_.Byte();
      uint8_t abbr = r_.Byte();
      if (off < -kMaxOffset || off > kMaxOffset || dst > 1 || abbr >= h.chars)
        return Bad("bad local time type").error();
      o = static_cast<int32_t>(off);
    }
    // The skip is still needed to leave the reader at the footer; it cannot fail, as Parse() has
    // checked the block's size.
    r_.Skip(h.chars + h.leap * (ts + 4) + h.isstd + h.isut);  // names, leap seconds, flags: unused
    z.first_offset = offsets[0];
    z.offset.reserve(idx.size());
    // Stores the offset itself for each change, so lookups need no type table.
    for (uint8_t i : idx) z.offset.push_back(offsets[i]);
    return {};
  }

  // The footer is a newline, the rule text and a newline; bytes after that are ignored. An empty
  // text leaves z.rule unset, and the last listed offset then holds without end.
  Err ReadFooter(Zone& z) {
    std::string_view rest = r_.Take(r_.Left());
    if (rest.empty() || rest[0] != '\n') return Bad("missing footer").error();
    size_t end = rest.find('\n', 1);
    if (end == std::string_view::npos) return Bad("unterminated footer").error();
    std::string_view text = rest.substr(1, end - 1);
    if (text.empty()) return {};
    z.rule = ParseZoneRule(text);
    if (!z.rule) return Bad("bad rule in footer").error();
    return {};
  }

  std::string_view name_;
  FileReader r_;
};

// ---- loading ----------------------------------------------------------------

// A name made of plain path components below the zone directory: no absolute
// path, no "." or ".." component, nothing but letters, digits and "_+-.".
bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  size_t start = 0;
  // The <= gives a trailing slash its empty last part: for "Europe/" start reaches 7, the size,
  // and the part is refused. A leading or doubled slash yields an empty part in the same way.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-' && c != '.')
        return false;
    start = end + 1;
  }
  return true;
}

Result<std::string> ReadZoneFile(const std::string& path, std::string_view name) {
  auto unknown = [&] { return Fail(Errorf("unknown time zone %s", name)); };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the check
  // for a regular file then turns away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return unknown();
    return Fail(Errorf("time zone %s: open %s: %s", name, path, std::strerror(errno)));
  }
  struct stat st;
  std::string out;
  // Asks about the open descriptor, so the answer holds for the very file that is read. A
  // directory such as "Europe" can be opened but fails here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // One byte more than allowed is enough to tell that a file is too large without reading the
    // rest of it.
    out.resize(kMaxZoneFileBytes + 1);
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file, a negative count an error.
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  if (!ok) return unknown();
  if (out.size() > kMaxZoneFileBytes) return Fail(Errorf("time zone %s: zone file too large", name));
  return out;
}

// `mu` guards `dir` and the map. The zones are const, so lookups through a Location read them
// without the lock.
struct ZoneCache {
  std::mutex mu;
  std::string dir;                                           // set by SetZoneDir; empty: the default
  std::map<std::string, std::unique_ptr<const Zone>> zones;  // by directory and name; never removed
};

// Never destroyed: locations held in statics may outlive any destructor order.
ZoneCache& Cache() {
  static auto* cache = new ZoneCache;
  return *cache;
}

std::string DefaultZoneDir() {
  const char* env = std::getenv("TZDIR");
  return env && *env ? env : "/usr/share/zoneinfo";
}

}  // namespace

std::optional<ZoneRule> ParseZoneRule(std::string_view text) {
  return RuleParser(text).Parse();
}

Location::Period ZoneRule::Lookup(int64_t t) const {
  if (!has_dst) return {std_offset, kMinSec, kMaxSec};
  struct Change {
    int64_t at;
    int32_t offset;  // from `at` on
  };
  // The changes of the year around t and of both neighbours, so that a period
  // always has both ends, whichever way the rule's year runs.
  // Kept well inside the count, so that the arithmetic below cannot overflow.
  const int64_t near = std::clamp<int64_t>(t, -(int64_t{1} << 62), int64_t{1} << 62);
  // The year is that of the standard-time date. Near New Year it may differ from the
  // daylight-saving one, which the neighbouring years make up for.
  const int64_t year = civil::CivilFromDays(civil::FloorDiv(near + std_offset, civil::kSecondsPerDay)).year;
  Change ch[6];
  for (int k = 0; k < 3; ++k) {
    const int64_t y = year - 1 + k;
    // Each change is given in the clock time in force before it, so the start takes off the
    // standard offset and the end the daylight one. Berlin in 2024: 31 March 02:00 less 3600 and
    // 27 October 03:00 less 7200 are both 01:00 UTC.
    ch[2 * k] = {DayOf(y, start) * civil::kSecondsPerDay + start.time - std_offset, dst_offset};
    ch[2 * k + 1] = {DayOf(y, end) * civil::kSecondsPerDay + end.time - dst_offset, std_offset};
  }
  // In the southern hemisphere the end comes before the start within a year, so the order as
  // filled in is not the order in time.
  std::sort(std::begin(ch), std::end(ch), [](const Change& a, const Change& b) { return a.at < b.at; });
  int i = 5;
  while (i >= 0 && ch[i].at > t) --i;
  // Before the earliest change the other of the two offsets was in force. This is reached for a t
  // far below the clamped value.
  if (i < 0) return {ch[0].offset == dst_offset ? std_offset : dst_offset, kMinSec, ch[0].at};
  return {ch[i].offset, ch[i].at, i < 5 ? ch[i + 1].at : kMaxSec};
}

Location::Period Zone::Lookup(int64_t t) const {
  if (when.empty()) return rule ? rule->Lookup(t) : Location::Period{first_offset, kMinSec, kMaxSec};
  if (t < when.front()) return {first_offset, kMinSec, when.front()};
  // upper_bound gives the first change after t, and one back is the last at or before it, so a
  // change counts from its own second on. The check above guarantees that there is one.
  const size_t i = static_cast<size_t>(std::upper_bound(when.begin(), when.end(), t) - when.begin()) - 1;
  if (i + 1 < when.size()) return {offset[i], when[i], when[i + 1]};
  if (!rule) return {offset[i], when[i], kMaxSec};
  Location::Period p = rule->Lookup(t);
  // The rule may place its last change before the final listed one, whose time is then the real
  // start of the period.
  p.start = std::max(p.start, when[i]);
  return p;
}

Result<Zone> ParseZoneFile(std::string_view name, std::string_view data) {
  if (data.size() > kMaxZoneFileBytes) return Fail(Errorf("time zone %s: zone file too large", name));
  return ZoneFileParser(name, data).Parse();
}

// Affects later loads; a Location already handed out keeps its zone.
void SetZoneDir(std::string dir) {
  ZoneCache& c = Cache();
  std::lock_guard g(c.mu);
  c.dir = std::move(dir);
}

std::string ZoneDir() {
  ZoneCache& c = Cache();
  std::lock_guard g(c.mu);
  return c.dir.empty() ? DefaultZoneDir() : c.dir;
}

Location Location::Fixed(int offset_sec) {
  Location l;
  l.offset_ = offset_sec;
  return l;
}

Result<Location> Location::Load(std::string_view name) {
  // UTC needs no file, so it works without a zone directory.
  if (name.empty() || name == "UTC") return UTC();
  // The name is printed quoted, so that characters such as a newline show as escapes.
  if (!ValidZoneName(name)) return Fail(Errorf("unknown time zone %q", std::string(name)));
  const std::string dir = ZoneDir();
  // The directory is part of the key, so the same name under another directory is a separate zone.
  // A valid name contains no NUL, which keeps the two parts apart.
  const std::string key = dir + '\0' + std::string(name);
  ZoneCache& c = Cache();
  {
    std::lock_guard g(c.mu);
    if (auto it = c.zones.find(key); it != c.zones.end()) {
      Location l;
      l.zone_ = it->second.get();
      return l;
    }
  }
  // Read outside the lock; a zone read twice at once keeps the first copy stored.
  auto data = ReadZoneFile(dir + "/" + std::string(name), name);
  // Failures are not cached; the next call tries the file again.
  if (!data) return Fail(data.error());
  auto zone = ParseZoneFile(name, *data);
  if (!zone) return Fail(zone.error());
  std::lock_guard g(c.mu);
  // try_emplace leaves an entry that another thread stored meanwhile, and the pointer is taken
  // from the map, so both callers get the same Zone.
  auto [it, _] = c.zones.try_emplace(key, std::make_unique<const Zone>(std::move(*zone)));
  Location l;
  l.zone_ = it->second.get();
  return l;
}

std::string Location::Name() const {
  if (zone_) return zone_->name;
  return offset_ == 0 ? "UTC" : "";
}

Location::Period Location::Lookup(int64_t unix_sec) const {
  if (zone_) return zone_->Lookup(unix_sec);
  return {offset_, kMinSec, kMaxSec};
}

}  // namespace zerra::tbrc
