// The RPC framework's logger: lines of the framework's components on
// standard error, filtered by severity and verbosity settings read once from
// the environment.
//
// Text form:  "YYYY/MM/DD HH:MM:SS SEVERITY: [component] message\n"
// JSON form:  {"message":"[component] message","severity":"SEVERITY"}\n
//
// Environment (read once, on first use, thread-safe):
//   RPC_LOG_SEVERITY   "ERROR"/"error" (default, also when empty),
//                      "WARNING"/"warning", "INFO"/"info"; lines of that
//                      severity and above are written. Any other value
//                      silences the logger (Fatal still exits with 1).
//   RPC_LOG_VERBOSITY  decimal integer (optional sign), default 0; anything
//                      that does not read as one counts as 0.
//   RPC_LOG_FORMAT     "json" in any case selects the JSON form.
//   HTTP2_DEBUG        "1" or "2": the HTTP/2 transport's debugging lines,
//                      written through the standard logger; see
//                      Http2DebugLevel().
#pragma once

#include <string>
#include <string_view>

namespace logging {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// The settings that shape the framework's lines.
struct ComponentSettings {
  Severity threshold = Severity::kError;
  bool silenced = false;  // nothing is written, whatever the severity
  int verbosity = 0;
  bool json = false;
};

// Reads the settings from the given environment values (null: unset).
ComponentSettings ParseComponentSettings(const char* severity, const char* verbosity,
                                         const char* format);

// The process's settings, from the environment on first use.
const ComponentSettings& Settings();

// Appends the body of one line (everything behind the date and time prefix,
// or the whole JSON object), without the final newline.
void AppendComponentLine(std::string& line, bool json, Severity severity,
                         std::string_view component, std::string_view message);

// A named component's logger, e.g. Component("core"). Cheap to construct;
// `name` must outlive the logger (string literals in practice).
class Component {
 public:
  explicit constexpr Component(std::string_view name) : name_(name) {}

  void Info(std::string_view message) const { Log(Severity::kInfo, message); }
  void Warning(std::string_view message) const { Log(Severity::kWarning, message); }
  void Error(std::string_view message) const { Log(Severity::kError, message); }
  // Writes the FATAL line (unless silenced), then ends the process at once
  // with exit status 1 (ExitNow in exit.h).
  [[noreturn]] void Fatal(std::string_view message) const;

  // True when `severity` lines are written; lets callers skip formatting.
  static bool Enabled(Severity severity);
  // True when `level` <= the verbosity setting.
  static bool V(int level);

  std::string_view name() const { return name_; }

 private:
  void Log(Severity severity, std::string_view message) const;

  std::string_view name_;
};

// The HTTP/2 transport's debugging level from HTTP2_DEBUG: 1 for "1", 2 for
// "2", otherwise 0. Read once.
int Http2DebugLevel();

}  // namespace logging
