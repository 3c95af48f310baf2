/*
 * Each registry keeps its maps behind a shared mutex: registration takes the unique lock, and
 * every lookup takes the shared lock and hands back a copy or a pointer that stays usable because
 * nothing is removed. FileRegistry::Register files the path, then each package prefix and each
 * top-level declaration through AddName, which sends any clash to ReportConflict. ReportConflict
 * reads the conflict setting afresh at each clash, so two conflicts in one run can meet different
 * policies. TypeRegistry indexes slots by full name and by record type, and writes both indexes
 * only when the name is new.
 */
#include "lib/protobuf/registry.h"

#include <cstdlib>
#include <mutex>

#include "lib/log/logger.h"
#include "lib/protobuf/descriptor.h"
#include "lib/protobuf/fatal.h"
#include "lib/protobuf/message.h"

namespace protobuf {

namespace {

// The same constant names the variable that is read and the one that the conflict text tells the
// user to set, so the two cannot disagree.
constexpr std::string_view kConflictSetting = "PROTOBUF_REGISTRATION_CONFLICT";

// Between plain double quotes, unescaped: the names and paths come from the
// schemas and bindings compiled into the program, never from a peer, and the
// conflict text shows them as they are written there.
std::string InPlainQuotes(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

std::string ConflictText(std::string_view what, std::string_view name, std::string_view first_path,
                         std::string_view second_path) {
  std::string text = "proto: registration conflict: ";
  text.append(what).append(" ").append(InPlainQuotes(name));
  text.append(" is already registered by the binding in ").append(InPlainQuotes(first_path));
  text.append(" and again by the binding in ").append(InPlainQuotes(second_path));
  text.append("\nA binding of the same schema is linked twice, or two schemas use one name. Set ");
  text.append(kConflictSetting).append("=warn or =ignore to go on.");
  return text;
}

// A package's declaration carries no file, so a clash whose first holder is a package shows an
// empty first path, e.g. package "a" filed first and then a message named "a".
std::string_view PathOf(const FileDescriptor* file) { return file != nullptr ? file->package_path() : ""; }

// What a conflict does (see registry.h).
enum class ConflictPolicy : uint8_t { kPanic, kWarn, kIgnore };

// Exact, case-sensitive match: "Warn" or "panic" both fall through to kPanic, as does an unset
// variable.
ConflictPolicy ConflictPolicyFromEnvironment() {
  const char* v = std::getenv(std::string(kConflictSetting).c_str());
  if (v == nullptr) return ConflictPolicy::kPanic;
  std::string_view s = v;
  if (s == "warn") return ConflictPolicy::kWarn;
  if (s == "ignore") return ConflictPolicy::kIgnore;
  return ConflictPolicy::kPanic;
}

// Applies the current policy to a conflict described by text. Called under
// a registry's lock: it only writes to standard error or ends the process,
// and never comes back into a registry.
void ReportConflict(std::string_view text) {
  switch (ConflictPolicyFromEnvironment()) {
    case ConflictPolicy::kPanic:
      Fatal(text);
    case ConflictPolicy::kWarn: {
      std::string line = "WARNING: ";
      line.append(text).push_back('\n');
      logging::WriteRaw(line);
      return;
    }
    case ConflictPolicy::kIgnore:
      return;
  }
}

}  // namespace

// On a clash the first declaration stays and the new one is reported and dropped, giving false;
// true means the name was free or both sides are packages.
bool FileRegistry::AddName(std::string_view name, Declaration decl, const FileDescriptor* file) {
  auto it = names_.find(name);
  if (it == names_.end()) {
    names_.emplace(std::string(name), decl);
    return true;
  }
  // Many files share one package; a package clashes only with a declaration.
  if (decl.kind == Kind::kPackage && it->second.kind == Kind::kPackage) return true;
  ReportConflict(ConflictText("name", name, PathOf(it->second.file), PathOf(file)));
  return false;
}

void FileRegistry::Register(const FileDescriptor* file) {
  std::unique_lock lock(mu_);
  // A path clash is reported, but the file's package and declarations are still offered below,
  // each passing its own clash check.
  if (auto it = files_.find(file->path()); it != files_.end()) {
    ReportConflict(ConflictText("file", file->path(), PathOf(it->second), PathOf(file)));
  } else {
    files_.emplace(std::string(file->path()), file);
  }
  // Every prefix of the package is a package too ("a.b" registers "a").
  std::string_view pkg = file->package();
  // Traced for "a.b.c": find from 0 gives 1, prefix "a"; dot++ makes 2, find gives 3, prefix
  // "a.b"; dot++ makes 4, find gives npos, prefix "a.b.c", then break. The dot++ steps past the
  // dot just found; an empty package registers nothing.
  for (size_t dot = 0; !pkg.empty(); dot++) {
    dot = pkg.find('.', dot);
    std::string_view prefix = dot == std::string_view::npos ? pkg : pkg.substr(0, dot);
    AddName(prefix, {Kind::kPackage, nullptr, nullptr}, file);
    if (dot == std::string_view::npos) break;
  }
  for (const auto& m : file->messages()) AddName(m.full_name(), {Kind::kMessage, file, &m}, file);
  for (const auto& e : file->enums()) AddName(e.full_name, {Kind::kEnum, file, &e}, file);
  for (const auto& e : file->extensions()) AddName(e.full_name, {Kind::kExtension, file, &e}, file);
  for (const auto& s : file->services()) AddName(s.full_name(), {Kind::kService, file, &s}, file);
}

const FileDescriptor* FileRegistry::FindFileByPath(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

// The Declaration is copied out under the shared lock; the pointers in it stay good after the lock
// drops because entries are never removed.
std::optional<FileRegistry::Declaration> FileRegistry::FindByName(std::string_view full_name) const {
  std::shared_lock lock(mu_);
  auto it = names_.find(full_name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

const MessageDescriptor* FileRegistry::FindMessageByName(std::string_view full_name) const {
  auto d = FindByName(full_name);
  if (!d || d->kind != Kind::kMessage) return nullptr;
  // The cast holds because Register stores, under kMessage, the address of an element of
  // file->messages().
  return static_cast<const MessageDescriptor*>(d->descriptor);
}

const ServiceDescriptor* FileRegistry::FindServiceByName(std::string_view full_name) const {
  auto d = FindByName(full_name);
  if (!d || d->kind != Kind::kService) return nullptr;
  return static_cast<const ServiceDescriptor*>(d->descriptor);
}

void TypeRegistry::Register(MessageInfo* slot) {
  const std::string& name = slot->descriptor()->full_name();
  std::unique_lock lock(mu_);
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    ReportConflict(ConflictText("message type", name, PathOf(it->second->descriptor()->file()),
                                PathOf(slot->descriptor()->file())));
    // Returning here leaves both indexes untouched, so by_type_ only gains slots whose names were
    // new.
    return;
  }
  by_name_.emplace(name, slot);
  by_type_.emplace(slot->type(), slot);
}

MessageInfo* TypeRegistry::FindMessageByName(std::string_view full_name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(full_name);
  return it == by_name_.end() ? nullptr : it->second;
}

MessageInfo* TypeRegistry::FindMessageByType(const RecordType* type) const {
  std::shared_lock lock(mu_);
  auto it = by_type_.find(type);
  return it == by_type_.end() ? nullptr : it->second;
}

FileRegistry& GlobalFiles() {
  // A function-local static is initialised once even when first calls come from several threads at
  // once.
  static auto* registry = new FileRegistry;
  return *registry;
}

TypeRegistry& GlobalTypes() {
  static auto* registry = new TypeRegistry;
  return *registry;
}

}  // namespace protobuf
