// The component logger: lines of named components ("core", "transport") on
// standard error, filtered by severity and verbosity.
//
// Text form:  "YYYY/MM/DD HH:MM:SS SEVERITY: [component] message\n"
// JSON form:  {"message":"[component] message","severity":"SEVERITY"}\n
//
// The settings are handed in with Configure() by the layer that reads them
// (the RPC layer, from the environment: see lib/rpc/settings.h); until then
// the defaults hold: ERROR and above, verbosity 0, text form.
#pragma once

#include <string>
#include <string_view>

namespace logging {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// The settings that shape the logger's lines.
struct ComponentSettings {
  Severity threshold = Severity::kError;
  bool silenced = false;  // nothing is written, whatever the severity
  int verbosity = 0;
  bool json = false;
};

// The settings the given environment values ask for (null: unset):
// severity "ERROR"/"error" (default, also when empty), "WARNING"/"warning",
// "INFO"/"info", anything else silences (Fatal still exits with 1);
// verbosity a decimal integer (optional sign), default 0, anything that does
// not read as one counts as 0; format "json" in any case selects the JSON
// form.
ComponentSettings ParseComponentSettings(const char* severity, const char* verbosity,
                                         const char* format);

// Sets the process's settings; called once, at start, before other threads
// log.
void Configure(const ComponentSettings& settings);
// The process's settings: as configured, else the defaults.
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

}  // namespace logging
