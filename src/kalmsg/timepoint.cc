// RFC 3339 time points and the texts the two database engines receive for them.
#include <cstdio>

#include "kalmsg/kalmsg.h"

namespace kalmsg {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysTo1970 = 719162;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not; year 0 counts as leap because 0 % 400
// == 0.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must already be 1-12; ParseRFC3339's || chain checks the month digits before it calls
// this.
int DaysIn(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts January and February as the last months of the previous year, so the leap day ends the
  // counted year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// secsSince1 counts seconds since 0001-01-01T00:00:00, the base that ParseRFC3339 writes into
// TimePoint::seconds.
Civil CivilFromSeconds(int64_t secsSince1) {
  int64_t days = secsSince1 / kSecondsPerDay;
  int64_t rem = secsSince1 % kSecondsPerDay;
  // C++ division truncates toward zero, so a negative count leaves a negative remainder. This
  // floors it: -1 becomes day -1 with remainder 86399, that is 23:59:59 of the day before.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  // Moves the base from 0001-01-01 to 0000-03-01, where the inverse algorithm starts. Day 0 here
  // gives z = 306, the days of March through December of year 0.
  int64_t z = days - kDaysTo1970 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Eras begin in March, so January and February belong to the next civil year.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// Parses s[i, i+n) as decimal digits within [lo, hi].
bool Digits(std::string_view s, size_t i, size_t n, int lo, int hi, int* out) {
  // Callers must make sure s holds at least i+n characters. n is at most 4 here, so v cannot
  // overflow an int.
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Writes v (0-99) as two digits at p.
void PutTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Written for every time value of every stored row, so without the cost of printf's format
// parsing; a year outside 0-9999 keeps printf's form.
void AppendDateTime(std::string& out, const Civil& c, char separator) {
  char buf[48];
  // %04lld writes year -1 as "-001" and year 10000 with five digits, as the UTCBeforeYearZero and
  // UTCAfterTheLastYear tests expect. The 48-byte buffer holds even a 19-digit year.
  if (c.year < 0 || c.year > 9999) {
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                          static_cast<long long>(c.year), c.month, c.day, separator, c.hour,
                          c.minute, c.second);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // Years 0-9999 take the fixed 19-character layout YYYY-MM-DD?hh:mm:ss, where ? is the separator.
  const int year = static_cast<int>(c.year);
  PutTwo(buf, year / 100);
  PutTwo(buf + 2, year % 100);
  buf[4] = '-';
  PutTwo(buf + 5, c.month);
  buf[7] = '-';
  PutTwo(buf + 8, c.day);
  buf[10] = separator;
  PutTwo(buf + 11, c.hour);
  buf[13] = ':';
  PutTwo(buf + 14, c.minute);
  buf[16] = ':';
  PutTwo(buf + 17, c.second);
  out.append(buf, 19);
}

// Appends '.' and `digits` fraction digits of nanos, trailing zeros dropped when trim (nothing
// at all when they are all zero).
void AppendFraction(std::string& out, int32_t nanos, int digits, bool trim) {
  // Writes all nine digits with leading zeros, so 500000000 gives "500000000" and 555 gives
  // "000000555". Taking only the first `digits` of them truncates rather than rounds: 123456789 at
  // 6 digits is 123456.
  char buf[10];
  int32_t v = nanos;
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits;
  // With trim, 500000 at 6 digits prints ".5", and 555 at 6 digits prints nothing at all. Without
  // trim, as for SQL Server, every digit is kept, so zero prints ".0000000".
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back('.');
  out.append(buf, static_cast<size_t>(n));
}

// "+hh:mm" / "-hh:mm".
void AppendOffset(std::string& out, int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  // ParseRFC3339 accepts offsets up to 23:59 only, so this printf branch is taken only for a
  // TimePoint whose offset exceeds 99 hours.
  if (a / 3600 > 99) {
    int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  buf[0] = sign;
  PutTwo(buf + 1, a / 3600);
  buf[3] = ':';
  PutTwo(buf + 4, a / 60 % 60);
  out.append(buf, 6);
}

}  // namespace

// The format has a fixed layout, and the minimum length of 20 makes indexes 0-19 readable,
// including s[19], which is read before any further size check.
bool ParseRFC3339(std::string_view s, TimePoint* out) {
  // "2006-01-02T15:04:05" [".digits"] ("Z" | ("+"|"-") "07:00")
  if (s.size() < 20) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  int year, month, day, hour, minute, second;
  // The order of the checks matters: month is parsed before DaysIn uses it, which rejects
  // 2023-02-29 and 2024-04-31. Year 0 is accepted, and 0000-02-29 with it.
  if (!Digits(s, 0, 4, 0, 9999, &year) || !Digits(s, 5, 2, 1, 12, &month) ||
      !Digits(s, 8, 2, 1, 31, &day) || day > DaysIn(month, year) ||
      !Digits(s, 11, 2, 0, 23, &hour) || !Digits(s, 14, 2, 0, 59, &minute) ||
      !Digits(s, 17, 2, 0, 59, &second)) {
    return false;
  }
  size_t i = 19;
  int32_t nanos = 0;
  // s[19] is either '.' or the first character of the zone.
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A '.' must be followed by at least one digit, so "09.Z" is rejected.
    if (i == start) return false;
    // Nanosecond precision; further digits are ignored.
    int32_t scale = 100000000;
    // The first digit is worth 1e8 ns, so ".5" gives 500000000 and ".123456789" gives 123456789
    // exactly.
    for (size_t k = start; k < i && k < start + 9; ++k, scale /= 10) nanos += (s[k] - '0') * scale;
  }
  std::string_view zone = s.substr(i);
  int32_t offset = 0;
  // "+00:00" also yields offset 0, and FormatRFC3339 then writes "Z", as the LeapDayZeroOffset
  // test shows.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !Digits(zone, 1, 2, 0, 23, &oh) || !Digits(zone, 4, 2, 0, 59, &om)) {
      return false;
    }
    // The sign applies to hours and minutes alike: -01:30 gives -5400.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t days = DaysFromCivil(year, month, day) + kDaysTo1970;
  // Stores UTC seconds since year one by subtracting the offset. 07:08:09+02:00 is stored as
  // 05:08:09, and 0001-01-01T00:00:00Z and 0001-01-01T01:00:00+01:00 both give 0.
  out->seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  out->nanos = nanos;
  // The offset is kept so that the RFC 3339 and SQL Server forms can reproduce the local
  // wall-clock time as it was written.
  out->offsetSeconds = offset;
  return true;
}

std::string FormatRFC3339(const TimePoint& t) {
  std::string out;
  // Adds the offset back to show local time. The fraction is trimmed, and a zero offset always
  // prints as Z.
  AppendDateTime(out, CivilFromSeconds(t.seconds + t.offsetSeconds), 'T');
  AppendFraction(out, t.nanos, 9, true);
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, t.offsetSeconds);
  }
  return out;
}

std::string FormatMySQL(const TimePoint& t) {
  // The MySQL form is UTC wall-clock time with no offset and at most microseconds. A time point
  // for which IsZero holds prints as "0000-00-00" instead of year one.
  if (t.IsZero()) return "0000-00-00";
  std::string out;
  AppendDateTime(out, CivilFromSeconds(t.seconds), ' ');
  AppendFraction(out, t.nanos, 6, true);
  return out;
}

std::string FormatSQLServer(const TimePoint& t) {
  std::string out;
  // The SQL Server form is local time with exactly seven fraction digits, then a blank and the
  // offset, written even when it is +00:00.
  AppendDateTime(out, CivilFromSeconds(t.seconds + t.offsetSeconds), ' ');
  AppendFraction(out, t.nanos, 7, false);
  out.push_back(' ');
  AppendOffset(out, t.offsetSeconds);
  return out;
}

// plus is ignored: a time point has one text form, RFC 3339.
void KfmtAppend(std::string& out, const TimePoint& t, bool /*plus*/) { out += FormatRFC3339(t); }

}  // namespace kalmsg
