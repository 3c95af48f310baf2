/*
 * Turns raw environment values into logger settings, publishes them once through an atomic
 * pointer, and builds and writes component lines in text or JSON form. A Component call first
 * checks Enabled or V against Settings(). WriteComponentLine then adds the time prefix (text form
 * only), appends the body through AppendComponentLine and hands the line to WriteLine. Configure
 * is meant to run before other threads read the settings; until it runs, Settings() returns the
 * defaults.
 */
#include "lib/log/component.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "lib/log/exit.h"
#include "lib/log/logger.h"
#include "lib/log/utf8.h"

namespace logging {
namespace {

// Indexed by the Severity value, so the order must stay kInfo, kWarning, kError, kFatal, as in the
// enum.
constexpr std::string_view kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

std::string_view SeverityName(Severity s) { return kSeverityNames[static_cast<int>(s)]; }

// Folds only ASCII A-Z; every other byte must match exactly, so "json " or a non-ASCII variant
// does not compare equal.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads an optionally signed decimal integer that fits an int; the whole
// text must be the number.
bool ParseInt(std::string_view text, int& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare sign such as "-" or an empty text is rejected here.
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // The magnitude is capped at 2147483648 (the size of INT_MIN), so the long long never
    // overflows and "-2147483648" still parses. Example: for "2147483648" the loop ends at exactly
    // 2147483648, the sign is positive, and the check below rejects it.
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return false;
  out = static_cast<int>(value);
  return true;
}

// JSON string contents: quotes, backslash and control bytes escaped; '<',
// '>' and '&' as \u escapes so the line is safe to embed in HTML; U+2028
// and U+2029 escaped; bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = DecodeUtf8(s.substr(i), rune);
    // A zero length counts as invalid: one U+FFFD per rejected byte, and decoding resumes at the
    // very next byte.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void WriteComponentLine(Severity severity, std::string_view component, std::string_view message) {
  const ComponentSettings& settings = Settings();
  std::string line;
  // The 64 leaves room for the date prefix, the severity and the bracket punctuation.
  line.reserve(64 + component.size() + message.size());
  if (!settings.json) AppendNowPrefix(line);
  AppendComponentLine(line, settings.json, severity, component, message);
  WriteLine(line);
}

}  // namespace

ComponentSettings ParseComponentSettings(const char* severity, const char* verbosity,
                                         const char* format) {
  ComponentSettings s;
  const std::string_view sev = severity ? severity : "";
  // Only the all-caps and all-lowercase spellings match, so "Info" silences. When silenced, the
  // threshold is left at kError.
  if (sev.empty() || sev == "ERROR" || sev == "error") {
    s.threshold = Severity::kError;
  } else if (sev == "WARNING" || sev == "warning") {
    s.threshold = Severity::kWarning;
  } else if (sev == "INFO" || sev == "info") {
    s.threshold = Severity::kInfo;
  } else {
    s.silenced = true;
  }
  int v = 0;
  // A failed parse leaves the default 0, because ParseInt writes `out` only on success.
  if (verbosity != nullptr && ParseInt(verbosity, v)) s.verbosity = v;
  s.json = format != nullptr && EqualsIgnoringAsciiCase(format, "json");
  return s;
}

namespace {
// Set once, at start, before the threads that log exist; read after that.
std::atomic<const ComponentSettings*> g_settings{nullptr};
}  // namespace

void Configure(const ComponentSettings& settings) {
  // Static storage keeps the published pointer valid for the whole process; a second call
  // overwrites this same object.
  static ComponentSettings kept;
  kept = settings;
  // Pairs with the acquire load in Settings(), so a reader that sees the pointer also sees the
  // copied fields.
  g_settings.store(&kept, std::memory_order_release);
}

const ComponentSettings& Settings() {
  static const ComponentSettings kDefaults;
  const ComponentSettings* s = g_settings.load(std::memory_order_acquire);
  return s != nullptr ? *s : kDefaults;
}

void AppendComponentLine(std::string& line, bool json, Severity severity,
                         std::string_view component, std::string_view message) {
  if (!json) {
    line.append(SeverityName(severity));
    line += ": [";
    line.append(component);
    line += "] ";
    line.append(message);
    return;
  }
  // In JSON form the component goes inside the message string, so both are escaped together.
  std::string text;
  text.reserve(component.size() + message.size() + 3);
  text += '[';
  text.append(component);
  text += "] ";
  text.append(message);
  line += "{\"message\":";
  AppendJsonString(line, text);
  line += ",\"severity\":\"";
  line.append(SeverityName(severity));
  line += "\"}";
}

bool Component::Enabled(Severity severity) {
  const ComponentSettings& s = Settings();
  // Being silenced outranks severity, so even kFatal writes nothing.
  return !s.silenced && severity >= s.threshold;
}

// Levels at or below the setting pass; with a negative verbosity even level 0 is false.
bool Component::V(int level) { return level <= Settings().verbosity; }

void Component::Log(Severity severity, std::string_view message) const {
  if (!Enabled(severity)) return;
  WriteComponentLine(severity, name_, message);
}

void Component::Fatal(std::string_view message) const {
  if (Enabled(Severity::kFatal)) WriteComponentLine(Severity::kFatal, name_, message);
  // Exits whether or not the line was written.
  ExitNow(1);
}


}  // namespace logging
