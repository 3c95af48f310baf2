/*
 * Exercises BuildFile end to end: the outline and bindings of the test pair schema, and the
 * failure texts for bad counts, slot tables and descriptors. It also covers the conflict policy
 * read from an environment variable, and lazy detail parsing with dependency resolution through
 * the type list. Most tests use fresh registries so that builds do not clash. Failures are checked
 * with death tests because BuildFile ends the process with status 2.
 */
#include "lib/protobuf/builder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "lib/protobuf/codec.h"
#include "lib/protobuf/test_schema.h"

namespace protobuf {
namespace {

using testing::Bytes;
using testing::PairRequest;

TEST(BuildFile, OutlineBindsSlotsAndRegistersNames) {
  // Static because the slot is bound in place and registered, so it has to outlive this test's use
  // of the descriptor.
  static MessageInfo slots[1];
  FileRegistry files;
  TypeRegistry types;
  const FileDescriptor* file = BuildFile(PairRequest(slots, &files, &types));

  EXPECT_EQ(file->path(), "test/pair.proto");
  EXPECT_EQ(file->package(), "test");
  EXPECT_EQ(file->syntax(), Syntax::kProto3);
  EXPECT_EQ(file->package_path(), "test/pair");
  // Equal data pointers show the descriptor refers to the caller's bytes rather than its own copy.
  EXPECT_EQ(file->raw().data(), Bytes(testing::PairFileProto()).data()) << "used in place, not copied";
  ASSERT_EQ(file->messages().size(), 1u);
  const MessageDescriptor& pair = file->messages()[0];
  EXPECT_EQ(pair.full_name(), "test.Pair");

  // The pair file declares no enums, so slot 0 is bound to type-list entry 0 and to message 0.
  EXPECT_EQ(slots[0].type(), &testing::kPairType);
  EXPECT_EQ(slots[0].descriptor(), &pair);
  EXPECT_EQ(files.FindFileByPath("test/pair.proto"), file);
  EXPECT_EQ(files.FindMessageByName("test.Pair"), &pair);
  ASSERT_TRUE(files.FindByName("test").has_value());
  EXPECT_EQ(files.FindByName("test")->kind, FileRegistry::Kind::kPackage);
  // The name lookup and the record-type lookup both reach the same bound slot.
  EXPECT_EQ(types.FindMessageByName("test.Pair"), &slots[0]);
  EXPECT_EQ(types.FindMessageByType(&testing::kPairType), &slots[0]);

  ASSERT_EQ(pair.fields().size(), 2u);
  EXPECT_EQ(pair.fields()[1].name(), "b");
  EXPECT_EQ(pair.fields()[1].number(), 3);
  // The json name equals the field name, whether it came from the descriptor or from the fallback
  // in ParseDetail.
  EXPECT_EQ(pair.fields()[1].json_name(), "b");
  EXPECT_EQ(pair.fields()[1].type(), FieldType::kString);
}

struct FailureCase {
  const char* what;
  std::function<void(FileBuildRequest&)> change;
  const char* text;
};

TEST(BuildFile, FailuresEndTheProcessWithStatus2) {
  // Two slots against a one-message descriptor trip the slot-length check after the outline
  // succeeds.
  static MessageInfo two_slots[2];
  // Dropping the last byte leaves the outline walk unable to finish a field, which ParseOutline
  // reports as malformed.
  static const std::string truncated = testing::PairFileProto().substr(0, testing::PairFileProto().size() - 1);
  static const std::string reserved_type = testing::PairFileProto() + "\x0f";
  // The count changes fail inside ParseOutline, before any slot check, because the counts no
  // longer match what the descriptor declares.
  const FailureCase cases[] = {
      {"message count", [](FileBuildRequest& r) { r.num_messages = 2; }, "mismatching cardinality"},
      {"service count", [](FileBuildRequest& r) { r.num_services = 1; }, "mismatching cardinality"},
      {"enum count", [](FileBuildRequest& r) { r.num_enums = 1; }, "mismatching cardinality"},
      {"slot table length", [](FileBuildRequest& r) { r.message_infos = two_slots; }, "mismatching message lengths"},
      {"truncated descriptor", [](FileBuildRequest& r) { r.raw_descriptor = Bytes(truncated); }, "malformed"},
      {"reserved wire type", [](FileBuildRequest& r) { r.raw_descriptor = Bytes(reserved_type); }, "malformed"},
  };
  for (const auto& c : cases) {
    // Each case runs in the death test's child process; the lambda's own static slots keep the
    // bound slot valid there.
    auto build = [&c] {
      static MessageInfo slots[1];
      // New registries for every case, so only the changed item can make the build fail.
      FileBuildRequest req = PairRequest(slots, testing::NewFileRegistry(), testing::NewTypeRegistry());
      c.change(req);
      BuildFile(req);
    };
    EXPECT_EXIT(build(), ::testing::ExitedWithCode(2), c.text) << c.what;
  }
}

// Builds test/pair.proto twice into the same registries, as two bindings of
// one schema linked into one program would.
void BuildTwice(const char* policy) {
  // Set in the death-test child before building, so the policy applies to this run alone.
  if (policy != nullptr) setenv("PROTOBUF_REGISTRATION_CONFLICT", policy, 1);
  // Separate slots, so the second build binds its own; first_kept also requires that second[0] got
  // bound even though its registration lost.
  static MessageInfo first[1], second[1];
  FileRegistry files;
  TypeRegistry types;
  const FileDescriptor* kept = BuildFile(PairRequest(first, &files, &types));
  BuildFile(PairRequest(second, &files, &types));
  // Going on keeps the first registration of every clashing name.
  bool first_kept = files.FindFileByPath("test/pair.proto") == kept &&
                    types.FindMessageByName("test.Pair") == &first[0] && second[0].descriptor() != nullptr;
  // EXPECT_EXIT needs the process to end, so the outcome is reported through the exit status.
  std::exit(first_kept ? 0 : 1);
}

TEST(Registry, ConflictPolicy) {
  // With the variable unset, the first case sees the default policy, which ends the process like
  // "panic".
  unsetenv("PROTOBUF_REGISTRATION_CONFLICT");
  // The text, then a trace of the failing thread (frames print as [0x...]).
  EXPECT_EXIT(BuildTwice(nullptr), ::testing::ExitedWithCode(2),
              "registration conflict: file \"test/pair.proto\".*\\[0x[0-9a-f]+\\]");
  EXPECT_EXIT(BuildTwice("panic"), ::testing::ExitedWithCode(2), "already registered");
  // An unrecognised policy value behaves like "panic".
  EXPECT_EXIT(BuildTwice("bogus"), ::testing::ExitedWithCode(2), "already registered");
  EXPECT_EXIT(BuildTwice("warn"), ::testing::ExitedWithCode(0), "WARNING: .*test/pair.proto");
  // The "^$" pattern shows "ignore" writes nothing to stderr and still keeps the first
  // registration.
  EXPECT_EXIT(BuildTwice("ignore"), ::testing::ExitedWithCode(0), "^$");
}

// A request for a hand-made descriptor with no declarations counted and no
// dependencies; each test sets what its descriptor needs.
FileBuildRequest Request(const std::string& raw, FileRegistry* files = testing::NewFileRegistry(),
                         TypeRegistry* types = testing::NewTypeRegistry()) {
  // Five zeros are only the five sub-list starts, with no entries. That is enough while the
  // descriptor has no message, group or enum fields and no methods, because any entry lookup would
  // fail.
  static const int32_t kNoDeps[] = {0, 0, 0, 0, 0};
  FileBuildRequest req;
  req.package_path = "test/other";
  req.raw_descriptor = Bytes(raw);
  req.dependency_indexes = kNoDeps;
  req.file_registry = files;
  req.type_registry = types;
  return req;
}

TEST(Registry, PackageNameMayNotClashWithADeclaration) {
  // A file whose package is "test.Pair" meets the message of that name.
  auto build = [] {
    static MessageInfo slots[1];
    FileRegistry files;
    TypeRegistry types;
    BuildFile(PairRequest(slots, &files, &types));
    // This package equals the full name of the message registered by the first build, which the
    // file registry refuses.
    static const std::string raw = testing::FileProto("other.proto", "test.Pair", {}, {});
    BuildFile(Request(raw, &files, &types));
  };
  EXPECT_EXIT(build(), ::testing::ExitedWithCode(2), "name \"test.Pair\"");
}

// A service whose method types live in another file: entries at or above
// the file's own enums plus messages designate the type list's entries.
TEST(BuildFile, MethodTypesOfAnotherFileResolveThroughTheTypeList) {
  static MessageInfo pair_slots[1];
  FileRegistry files;
  TypeRegistry types;
  BuildFile(PairRequest(pair_slots, &files, &types));

  static const std::string raw = testing::FileProto(
      "svc.proto", "svc", {}, {testing::ServiceProto("Echo", "Say", ".test.Pair", ".test.Pair")});
  static const RecordType* const kTypes[] = {&testing::kPairType};
  // ResolveDependencies reads this list as follows. The size is 7, so there are 2 entries, and the
  // start of sub-list i sits at 6 - i: sub-list 4 starts at 1 and sub-list 3 at 0. The input is
  // therefore entry idx[0] = 0 and the output is idx[1] = 0.
  static const int32_t kDeps[] = {0, 0, 1, 0, 0, 0, 0};  // input, output, then starts of sub-lists 4..0
  FileBuildRequest req = Request(raw, &files, &types);
  req.num_services = 1;
  req.types = kTypes;
  req.dependency_indexes = kDeps;
  // The file has no enums or messages, so index 0 is at or above its own count and selects
  // kTypes[0], looked up through the slot the pair build registered.
  const FileDescriptor* file = BuildFile(req);

  EXPECT_EQ(files.FindServiceByName("svc.Echo"), &file->services()[0]);
  ASSERT_EQ(file->services()[0].methods().size(), 1u);
  const MethodDescriptor& say = file->services()[0].methods()[0];
  EXPECT_EQ(say.full_name(), "svc.Echo.Say");
  // The method types are the very descriptor bound into the pair file's slot, not copies.
  EXPECT_EQ(say.input(), pair_slots[0].descriptor());
  EXPECT_EQ(say.output(), pair_slots[0].descriptor());
  EXPECT_FALSE(say.client_streaming());
  EXPECT_FALSE(say.server_streaming());
}

// Only the outline is read at start: a fault in the detail surfaces (and
// ends the process) when the detail is first needed.
TEST(BuildFile, DetailIsReadOnFirstNeed) {
  auto build = [] {
    // M's field declaration is malformed, but the outline reads only M's name, so BuildFile still
    // succeeds.
    static const std::string raw =
        testing::FileProto("bad.proto", "bad", {testing::MessageProto("M", {std::string("\x0a", 1)})}, {});
    static MessageInfo slots[1];
    static const RecordType* const kTypes[] = {&testing::kPairType};
    FileBuildRequest req = Request(raw);
    req.num_messages = 1;
    req.types = kTypes;
    req.message_infos = slots;
    const FileDescriptor* file = BuildFile(req);
    // Exit status 1 would mean the outline gave a wrong name; status 2 shows the fields() call
    // below reached the detail failure.
    if (file->messages()[0].full_name() != "bad.M") std::exit(1);
    (void)file->messages()[0].fields();
    std::exit(0);
  };
  EXPECT_EXIT(build(), ::testing::ExitedWithCode(2), "malformed message declaration bad.M");
}

TEST(BuildFile, DependencyIndexOutOfRangeFailsOnFirstNeed) {
  auto build = [] {
    static const std::string raw =
        testing::FileProto("svc.proto", "svc", {}, {testing::ServiceProto("Echo", "Say", ".x.A", ".x.B")});
    // The input entry is idx[0] = 0. With an empty type list ResolveMessage returns null, so the
    // failure already comes at the input, before the 7 is used.
    static const int32_t kDeps[] = {0, 7, 1, 0, 0, 0, 0};  // entries beyond an empty type list
    FileBuildRequest req = Request(raw);
    req.num_services = 1;
    req.dependency_indexes = kDeps;
    const FileDescriptor* file = BuildFile(req);
    (void)file->services()[0].methods();
    std::exit(0);
  };
  EXPECT_EXIT(build(), ::testing::ExitedWithCode(2), "unresolvable dependency of Say");
}

}  // namespace
}  // namespace protobuf
