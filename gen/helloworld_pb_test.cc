/*
 * Checks the generated helloworld bindings below the RPC layer. It covers the embedded serialized
 * descriptor, compared against the schema compiler's output and libprotobuf, and its lazily made
 * gzip copy and index paths. It also covers the HelloRequest and HelloReply records with their
 * reflection hooks, the wire codec on requests and replies, and the file descriptor built and
 * registered at program start. Tests that must observe first use run in a child through
 * EXPECT_EXIT, because earlier tests may already have bound slots or made the gzip copy in this
 * process. The child reports the failed check by its exit code.
 */
#include "gen/helloworld.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/protobuf/builder.h"
#include "lib/protobuf/codec.h"
#include "lib/protobuf/registry.h"

namespace helloworld {
namespace {

namespace gpb = google::protobuf;

// Records can be neither copied nor copy-assigned, so tests build them in place and pass pointers.
static_assert(!std::is_copy_constructible_v<HelloRequest> && !std::is_copy_assignable_v<HelloReply>,
              "records are handled by reference only");

// AsBytes returns a span into the string's storage, valid only while that string lives, so callers
// keep the string in a named local.
std::string AsString(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }
std::span<const uint8_t> AsBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The go_package option as stored in the raw descriptor; its length L sizes several offsets in the
// Layout test.
constexpr std::string_view kPackagePathOption = "greeter/gen;helloworld";

// ---- serialized descriptor -------------------------------------------------

TEST(RawDescriptor, MatchesWhatTheSchemaCompilerProduces) {
  // HELLOWORLD_DESC is a path given by the build, pointing at the descriptor set that the schema
  // compiler wrote.
  std::ifstream in(HELLOWORLD_DESC, std::ios::binary);
  ASSERT_TRUE(in) << HELLOWORLD_DESC;
  std::stringstream buf;
  buf << in.rdbuf();
  gpb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(buf.str()));
  ASSERT_EQ(set.file_size(), 1);
  // Compares bytes, not messages: the embedded descriptor must serialize exactly as the compiler's
  // does, field order included.
  EXPECT_EQ(set.file(0).SerializeAsString(), AsString(file_helloworld_proto_rawDesc));
}

TEST(RawDescriptor, DecodesToExactlyTheSchemaAndReencodesByteForByte) {
  std::string raw = AsString(file_helloworld_proto_rawDesc);
  gpb::FileDescriptorProto fd;
  ASSERT_TRUE(fd.ParseFromString(raw));
  // Re-encoding gives back the same bytes and no unknown fields remain, so every byte belongs to a
  // known descriptor field.
  EXPECT_EQ(fd.SerializeAsString(), raw);
  EXPECT_EQ(fd.unknown_fields().field_count(), 0);

  EXPECT_EQ(fd.name(), "helloworld.proto");
  EXPECT_EQ(fd.package(), "helloworld");
  EXPECT_EQ(fd.syntax(), "proto3");
  EXPECT_EQ(fd.dependency_size(), 0);
  EXPECT_FALSE(fd.has_source_code_info());
  EXPECT_EQ(fd.enum_type_size(), 0);
  EXPECT_EQ(fd.extension_size(), 0);
  ASSERT_EQ(fd.message_type_size(), 2);
  const struct {
    const char* message;
    const char* field;
  } messages[] = {{"HelloRequest", "name"}, {"HelloReply", "message"}};
  for (int i = 0; i < 2; ++i) {
    const auto& m = fd.message_type(i);
    EXPECT_EQ(m.name(), messages[i].message);
    ASSERT_EQ(m.field_size(), 1);
    const auto& f = m.field(0);
    EXPECT_EQ(f.name(), messages[i].field);
    EXPECT_EQ(f.json_name(), messages[i].field);
    EXPECT_EQ(f.number(), 1);
    EXPECT_EQ(f.label(), gpb::FieldDescriptorProto::LABEL_OPTIONAL);
    EXPECT_EQ(f.type(), gpb::FieldDescriptorProto::TYPE_STRING);
    EXPECT_FALSE(f.has_type_name() || f.has_default_value() || f.has_options() || f.has_oneof_index() ||
                 f.has_proto3_optional());
  }
  ASSERT_EQ(fd.service_size(), 1);
  EXPECT_EQ(fd.service(0).name(), "Greeter");
  ASSERT_EQ(fd.service(0).method_size(), 1);
  const auto& method = fd.service(0).method(0);
  EXPECT_EQ(method.name(), "SayHello");
  EXPECT_EQ(method.input_type(), ".helloworld.HelloRequest");
  EXPECT_EQ(method.output_type(), ".helloworld.HelloReply");
  // The method carries an options message that is present but empty; Layout pins the two bytes it
  // takes.
  EXPECT_TRUE(method.has_options());
  EXPECT_EQ(method.options().ByteSizeLong(), 0u);
  EXPECT_FALSE(method.has_client_streaming() || method.has_server_streaming());
  // The option is checked by value here. FileDescriptor shows that the built descriptor does not
  // take its package path from it.
  EXPECT_EQ(fd.options().go_package(), kPackagePathOption);
}

TEST(RawDescriptor, Layout) {
  std::string raw = AsString(file_helloworld_proto_rawDesc);
  const size_t L = kPackagePathOption.size();
  // With L = 22 characters, the raw descriptor is 193 + 22 = 215 bytes, the size the gzip test
  // relies on.
  ASSERT_EQ(raw.size(), 193 + L);
  // 0x10 is 16, the length of the name "helloworld.proto" that follows the first tag.
  EXPECT_EQ(raw.substr(0, 2), "\x0a\x10");
  EXPECT_EQ(raw.substr(raw.size() - 8), "\x62\x06proto3");
  // The empty options message ends the method, and the file options come directly after it.
  EXPECT_EQ(raw.substr(179, 2), std::string("\x22\x00", 2)) << "empty method options end the method";
  EXPECT_EQ(static_cast<uint8_t>(raw[181]), 0x42);
  // The file options length is L + 2: a tag byte at 183, a length byte at 184, then the L option
  // bytes starting at 185.
  EXPECT_EQ(static_cast<size_t>(raw[182]), L + 2);
  EXPECT_EQ(static_cast<uint8_t>(raw[183]), 0x5a);
  EXPECT_EQ(raw.substr(185, L), kPackagePathOption);
  // The syntax field follows the option and ends the descriptor: 185 + 22 + 8 = 215.
  EXPECT_EQ(raw.substr(185 + L, 2), "\x62\x06");
}

// ---- gzip copy and the legacy descriptor accessors --------------------------

std::string Gunzip(std::span<const uint8_t> gz) {
  // Zero-initialized, so zlib uses its default allocator. Adding 16 to MAX_WBITS makes inflate
  // expect a gzip header and trailer instead of a zlib one.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // 4096 bytes holds the 215-byte descriptor, so one inflate call with Z_FINISH must finish;
  // output that did not fit would not reach Z_STREAM_END.
  std::string out(4096, '\0');
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);  // also checks CRC-32 and length
  // All input consumed means no bytes follow the gzip trailer.
  EXPECT_EQ(zs.avail_in, 0u);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Descriptor, GzipCopyAndIndexPaths) {
  // Null pointers of each record type show that the index path depends only on the static type.
  const HelloRequest* absent_request = nullptr;
  const HelloReply* absent_reply = nullptr;
  HelloRequest req{};
  HelloReply rep{};
  auto [gz, path] = Descriptor(&req);
  const size_t size = file_helloworld_proto_rawDesc.size();

  // The 23 bytes of overhead are a 10-byte gzip header, 5 bytes of stored-block header and an
  // 8-byte trailer, with the 215 descriptor bytes stored uncompressed between them.
  ASSERT_EQ(gz.size(), size + 23);
  EXPECT_EQ(AsString(gz.first(10)), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // The first byte marks the block final and stored. Then come its length 0x00d7, which is 215,
  // little-endian, and that length's ones' complement.
  EXPECT_EQ(AsString(gz.subspan(10, 5)), std::string("\x01\xd7\x00\x28\xff", 5));  // one final stored block
  // The gzip trailer ends with the uncompressed size mod 2^32, again 215, little-endian.
  EXPECT_EQ(AsString(gz.last(4)), std::string("\xd7\x00\x00\x00", 4));
  EXPECT_EQ(Gunzip(gz), AsString(file_helloworld_proto_rawDesc));

  // HelloRequest is message 0 and HelloReply is message 1 of the file, whether the pointer is
  // present or not.
  EXPECT_EQ(path, std::vector<int64_t>{0});
  EXPECT_EQ(Descriptor(absent_request).second, std::vector<int64_t>{0});
  EXPECT_EQ(Descriptor(&rep).second, std::vector<int64_t>{1});
  EXPECT_EQ(Descriptor(absent_reply).second, std::vector<int64_t>{1});

  // One shared copy; every index path is the caller's own.
  path[0] = 7;
  // The path[0] change above must not show up in later calls: each call returns its own vector,
  // while the span always points at one shared buffer.
  auto again = Descriptor(absent_request);
  EXPECT_EQ(again.first.data(), gz.data());
  EXPECT_EQ(Descriptor(&rep).first.data(), gz.data());
  // The lower-level accessor hands back that same buffer.
  EXPECT_EQ(file_helloworld_proto_rawDescGZIP().data(), gz.data());
  EXPECT_EQ(again.second, std::vector<int64_t>{0});
}

// Runs in a fresh process (re-executed test binary), so the slots are not
// yet completed and the gzip copy not yet made.
class FreshProcess : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary, so the child starts with no slots bound and
  // no gzip copy made.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcess, ServingLeavesTheGzipCopyUnmade) {
  // Decoding, encoding, sizing and printing must succeed three times. Exit 3 or 4 marks the
  // failing step, and exit 1 means the gzip copy was made along the way.
  auto serve = [] {
    for (int i = 0; i < 3; ++i) {
      HelloRequest req{};
      std::string in = "\x0a\x05world";
      if (protobuf::Unmarshal(AsBytes(in), ProtoReflect(&req))) std::exit(3);
      HelloReply rep{};
      rep.Message = "Hello " + req.Name;
      std::string out;
      if (protobuf::Marshal(ProtoReflect(&rep), out) || protobuf::Size(ProtoReflect(&rep)) != out.size()) std::exit(4);
      (void)String(&req);
    }
    // Both the buffer and the once flag are checked, so a copy that was only started also fails
    // the test.
    std::exit(file_helloworld_proto_rawDescData.empty() && !file_helloworld_proto_rawDescOnce.done.load() ? 0 : 1);
  };
  EXPECT_EXIT(serve(), ::testing::ExitedWithCode(0), "");
}

// Many threads make their first calls at once: the gzip copy is made once
// and shared; slots are completed once; racing first ProtoReflect calls on
// one record, and on absent records, agree. Also run under the thread sanitizer.
TEST_F(FreshProcess, ConcurrentFirstUse) {
  // All threads wait on go, then make their first Descriptor and ProtoReflect calls together. Each
  // thread writes only its own index, and results are compared after join, so the only shared
  // writes happen inside the code under test.
  auto race = [] {
    constexpr int kThreads = 8;
    // One record is shared by all threads, so its lazy binding races. Each thread's own request
    // and reply check that decoding and encoding work while other threads bind.
    HelloRequest shared{};
    std::vector<std::span<const uint8_t>> copies(kThreads);
    std::vector<protobuf::Message> views(kThreads), absent(kThreads);
    std::vector<int> ok(kThreads, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        copies[static_cast<size_t>(i)] = Descriptor(&shared).first;
        views[static_cast<size_t>(i)] = ProtoReflect(&shared);
        absent[static_cast<size_t>(i)] = ProtoReflect(static_cast<HelloReply*>(nullptr));
        HelloRequest own{};
        std::string in = "\x0a\x01x";
        HelloReply rep{};
        rep.Message = "y";
        std::string out;
        ok[static_cast<size_t>(i)] = !protobuf::Unmarshal(AsBytes(in), ProtoReflect(&own)) && own.Name == "x" &&
                                     !protobuf::Marshal(ProtoReflect(&rep), out) && out == "\x0a\x01y";
      });
    }
    // Set only after every thread exists, so that the threads' first calls overlap as much as
    // possible.
    go.store(true);
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      auto k = static_cast<size_t>(i);
      // Each exit code names a failed check: 1 a different gzip copy, 2 a different view of the
      // shared record, 3 absent views that differ or claim to be valid, 4 a failed decode or
      // encode, 5 a copy other than the stored one.
      if (copies[k].data() != copies[0].data() || copies[k].size() != copies[0].size()) std::exit(1);
      if (views[k] != views[0] || views[k].Record() != &shared) std::exit(2);
      if (absent[k] != absent[0] || absent[k].IsValid()) std::exit(3);
      if (!ok[k]) std::exit(4);
    }
    if (file_helloworld_proto_rawDescData.data() != copies[0].data()) std::exit(5);
    std::exit(0);
  };
  EXPECT_EXIT(race(), ::testing::ExitedWithCode(0), "");
}

// ---- records and reflection hooks --------------------------------------------

// The same checks for both records, given how to reach the field.
template <typename Record>
void CheckReflectAndReset(std::string Record::*field, protobuf::MessageInfo* slot) {
  // Takes a pointer to the record's one string field and the slot the record must bind to, so both
  // records go through identical steps.
  Record r{};
  // Binding is lazy: the slot stays null until a hook such as ProtoReflect, String or Reset first
  // touches the record.
  EXPECT_EQ(r.state.slot(), nullptr) << "a new record is unbound";
  protobuf::Message view = ProtoReflect(&r);
  EXPECT_EQ(r.state.slot(), slot);
  EXPECT_EQ(view.Record(), static_cast<void*>(&r)) << "the view is the record's own state";
  EXPECT_TRUE(view.IsValid());
  // Asking again yields an equal view, not a new binding.
  EXPECT_EQ(ProtoReflect(&r), view);

  Record* none = nullptr;
  // A null record still gets a view that is invalid but carries its type's slot and descriptor, so
  // the schema can be read without an instance.
  protobuf::Message absent = ProtoReflect(none);
  EXPECT_FALSE(absent.IsValid());
  EXPECT_EQ(ProtoReflect(none), absent);
  EXPECT_EQ(absent.Info(), slot);
  EXPECT_EQ(absent.Descriptor(), slot->descriptor());

  r.*field = "text";
  r.unknownFields = "\x10\x05";
  // Set to a non-zero value so that Reset's clearing of sizeCache can be observed.
  r.sizeCache = 9;
  Reset(&r);
  EXPECT_EQ(r.*field, "");
  EXPECT_EQ(r.unknownFields, "");
  EXPECT_EQ(r.sizeCache, 0);
  // Reset clears the field, the unknown bytes and the size cache, but keeps the binding.
  EXPECT_EQ(r.state.slot(), slot);

  Record fresh{};
  Reset(&fresh);
  EXPECT_EQ(fresh.state.slot(), slot) << "Reset binds a new record";
  // Called for both a present and a null record; each call only needs to return.
  ProtoMessage(&fresh);
  ProtoMessage(none);
}

TEST(Records, ReflectAndReset) {
  CheckReflectAndReset<HelloRequest>(&HelloRequest::Name, &file_helloworld_proto_msgTypes[0]);
  CheckReflectAndReset<HelloReply>(&HelloReply::Message, &file_helloworld_proto_msgTypes[1]);
  // Null views are typed: the absent views of the two records compare unequal.
  EXPECT_NE(ProtoReflect(static_cast<HelloRequest*>(nullptr)), ProtoReflect(static_cast<HelloReply*>(nullptr)));
}

TEST(Records, GettersAndTextForm) {
  const HelloRequest* no_request = nullptr;
  const HelloReply* no_reply = nullptr;
  // Getters accept null and return the empty string, and String prints "<nil>" for null.
  EXPECT_EQ(GetName(no_request), "");
  EXPECT_EQ(GetMessage(no_reply), "");
  EXPECT_EQ(String(no_request), "<nil>");
  EXPECT_EQ(String(no_reply), "<nil>");

  HelloRequest req{};
  // An empty record prints as empty text, and printing it is enough to bind it.
  EXPECT_EQ(String(&req), "");
  EXPECT_EQ(req.state.slot(), &file_helloworld_proto_msgTypes[0]) << "String binds the record";
  req.Name = "\xff\xfe";
  EXPECT_EQ(GetName(&req), "\xff\xfe") << "handed back as stored";
  // Stored bytes that are not UTF-8 print as octal escapes, while GetName returns them untouched.
  EXPECT_EQ(String(&req), "name:\"\\377\\376\"");

  std::string in = "\x0a\x03" "bob" "\x10\x05";
  ASSERT_FALSE(protobuf::Unmarshal(AsBytes(in), ProtoReflect(&req)));
  // Unmarshal into a used record replaces the name with "bob". The unknown field 2, with varint
  // value 5, is printed by number as 2:5.
  EXPECT_EQ(String(&req), "name:\"bob\" 2:5");

  HelloReply rep{};
  rep.Message = "Hello \"x\"";
  EXPECT_EQ(GetMessage(&rep), "Hello \"x\"");
  // Quotes inside the text are escaped with backslashes.
  EXPECT_EQ(String(&rep), "message:\"Hello \\\"x\\\"\"");
}

// ---- decoding a request and encoding a reply ----------------------------------

TEST(Codec, RequestDecodeCases) {
  const std::string utf8 = "string field contains invalid UTF-8";
  const std::string wire = "proto: cannot parse invalid wire-format data";
  // error holds the codec's text, empty when decoding must succeed; only in that case are name and
  // unknown compared. A later field 1 replaces an earlier one. Fields the request lacks, including
  // field 1 sent as a varint, stay raw in unknownFields.
  const struct {
    std::string in;
    std::string error;  // empty: decodes
    std::string name;
    std::string unknown;
  } cases[] = {
      {"", "", "", ""},
      {"\x0a\x05world", "", "world", ""},
      {"\x0a\x01" "a" "\x0a\x01" "b", "", "b", ""},
      {"\x08\x01", "", "", "\x08\x01"},
      {"\x0a\x01x\x12\x02hi", "", "x", "\x12\x02hi"},
      {"\x0a\x01\xff", utf8, "", ""},
      {"\x0a", wire, "", ""},
      {std::string("\x00", 1), wire, "", ""},
      {"\x0e", wire, "", ""},
      {"\x0f", wire, "", ""},
      {"\xf8\xff\xff\xff\x0f\x01", "", "", "\xf8\xff\xff\xff\x0f\x01"},
      {"\x80\x80\x80\x80\x10\x01", wire, "", ""},
      {"\x13\x08\x01\x14", "", "", "\x13\x08\x01\x14"},
      {"\x14", wire, "", ""},
  };
  // Tags 0x0e and 0x0f carry wire types 6 and 7, which do not exist, and 0x00 is field number 0;
  // all three fail as wire errors. f8 ff ff ff 0f is 0xFFFFFFF8: field 536870911, the largest
  // allowed, wire type 0, so it is kept. 80 80 80 80 10 is 2^32, field 2^29, one past the limit. A
  // start-group tag with its matching end is kept whole, but a lone end-group 0x14 fails.
  for (const auto& c : cases) {
    HelloRequest req{};
    auto err = protobuf::Unmarshal(AsBytes(c.in), ProtoReflect(&req));
    // A null result means success. The error text carries no RPC prefix; the handler adds that.
    EXPECT_EQ(err ? std::string(err->text()) : "", c.error);
    if (c.error.empty()) {
      EXPECT_EQ(req.Name, c.name);
      EXPECT_EQ(req.unknownFields, c.unknown);
    }
  }
}

// libprotobuf, working from the same serialized descriptor, must agree on
// the bytes both ways.
TEST(Codec, AgreesWithAnIndependentImplementation) {
  // libprotobuf builds its own pool from the embedded bytes, so the two implementations share only
  // the schema.
  gpb::FileDescriptorProto fdp;
  ASSERT_TRUE(fdp.ParseFromString(AsString(file_helloworld_proto_rawDesc)));
  gpb::DescriptorPool pool;
  const gpb::FileDescriptor* file = pool.BuildFile(fdp);
  ASSERT_NE(file, nullptr);
  gpb::DynamicMessageFactory factory(&pool);
  const gpb::Descriptor* reply_type = file->FindMessageTypeByName("HelloReply");
  const gpb::Descriptor* request_type = file->FindMessageTypeByName("HelloRequest");

  // Covers an empty text (proto3 writes nothing for it), a one-byte length, 200 bytes whose length
  // needs a two-byte varint, and multi-byte UTF-8.
  for (std::string text : {std::string(), std::string("Hello world"), std::string(200, 'q'),
                           std::string("Hello \xc3\xa9\xf0\x9f\x98\x80")}) {
    HelloReply rep{};
    rep.Message = text;
    std::string ours;
    ASSERT_FALSE(protobuf::Marshal(ProtoReflect(&rep), ours));
    std::unique_ptr<gpb::Message> theirs(factory.GetPrototype(reply_type)->New());
    theirs->GetReflection()->SetString(theirs.get(), reply_type->FindFieldByName("message"), text);
    EXPECT_EQ(ours, theirs->SerializeAsString());

    // Their encoding of a request with an unknown field, decoded and encoded again by us.
    std::unique_ptr<gpb::Message> request(factory.GetPrototype(request_type)->New());
    request->GetReflection()->SetString(request.get(), request_type->FindFieldByName("name"), text);
    // Field 9 is not in HelloRequest, so after our decode it lives only in unknownFields.
    // Re-encoding must reproduce libprotobuf's bytes, which place it after the name.
    request->GetReflection()->MutableUnknownFields(request.get())->AddVarint(9, 300);
    std::string wire_bytes = request->SerializeAsString();
    HelloRequest req{};
    ASSERT_FALSE(protobuf::Unmarshal(AsBytes(wire_bytes), ProtoReflect(&req)));
    EXPECT_EQ(req.Name, text);
    std::string again;
    ASSERT_FALSE(protobuf::Marshal(ProtoReflect(&req), again));
    EXPECT_EQ(again, wire_bytes);
  }
}

TEST(Codec, ReplyWithInvalidUtf8IsNotEncoded) {
  HelloReply rep{};
  rep.Message = "Hello \xff";
  std::string out;
  // On failure Marshal returns the error and leaves out empty rather than partly written.
  auto err = protobuf::Marshal(ProtoReflect(&rep), out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "string field contains invalid UTF-8");
  EXPECT_TRUE(out.empty());
}

// ---- the file descriptor built at start ----------------------------------------

TEST(FileDescriptor, BuiltAndRegisteredAtStart) {
  // Already set before any test body runs; it is built at program start.
  const protobuf::FileDescriptor* file = File_helloworld_proto;
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), "helloworld.proto");
  EXPECT_EQ(file->package(), "helloworld");
  EXPECT_EQ(file->syntax(), protobuf::Syntax::kProto3);
  EXPECT_EQ(file->package_path(), "greeter/gen") << "the binding's path, not the option in the descriptor";
  EXPECT_EQ(file->raw().data(), file_helloworld_proto_rawDesc.data());
  ASSERT_EQ(file->messages().size(), 2u);
  ASSERT_EQ(file->services().size(), 1u);

  auto& files = protobuf::GlobalFiles();
  // Global lookups return the very objects the file holds.
  EXPECT_EQ(files.FindFileByPath("helloworld.proto"), file);
  const char* names[] = {"helloworld.HelloRequest", "helloworld.HelloReply"};
  for (size_t j = 0; j < 2; ++j) {
    const protobuf::MessageDescriptor* m = &file->messages()[j];
    EXPECT_EQ(m->full_name(), names[j]);
    EXPECT_EQ(files.FindMessageByName(names[j]), m);
    // The type registry maps each full name to the record's MessageInfo slot, and each slot points
    // back at its descriptor.
    EXPECT_EQ(protobuf::GlobalTypes().FindMessageByName(names[j]), &file_helloworld_proto_msgTypes[j]);
    EXPECT_EQ(file_helloworld_proto_msgTypes[j].descriptor(), m);
  }
  EXPECT_EQ(files.FindServiceByName("helloworld.Greeter"), &file->services()[0]);
  EXPECT_EQ(file_helloworld_proto_msgTypes[0].type()->name, "helloworld::HelloRequest");
  EXPECT_EQ(file_helloworld_proto_msgTypes[1].type()->name, "helloworld::HelloReply");

  // The binding dropped its handles on the lists; the builder still resolves through them.
  EXPECT_TRUE(file_helloworld_proto_types.empty());
  // Both lists are empty after the build. The method still resolves its input and output to the
  // file's own messages.
  EXPECT_TRUE(file_helloworld_proto_depIdxs.empty());
  const auto& method = file->services()[0].methods()[0];
  EXPECT_EQ(method.full_name(), "helloworld.Greeter.SayHello");
  EXPECT_EQ(method.input(), &file->messages()[0]);
  EXPECT_EQ(method.output(), &file->messages()[1]);

  // A second init must do nothing and keep the existing descriptor.
  file_helloworld_proto_init();
  EXPECT_EQ(File_helloworld_proto, file) << "a second init does nothing";
}

TEST(FileDescriptor, SecondBindingOfTheSameSchemaAbortsTheStart) {
  auto second_binding = [] {
    // Fresh slots with the same record types and raw descriptor, registered under another package
    // path, make a conflicting second registration of helloworld.proto.
    static protobuf::MessageInfo slots[2];
    static const protobuf::RecordType* const types[] = {file_helloworld_proto_msgTypes[0].type(),
                                                         file_helloworld_proto_msgTypes[1].type()};
    static const int32_t deps[] = {0, 1, 1, 0, 0, 0, 0};
    protobuf::FileBuildRequest req;
    req.package_path = "other/gen";
    req.raw_descriptor = file_helloworld_proto_rawDesc;
    req.num_messages = 2;
    req.num_services = 1;
    req.types = types;
    req.dependency_indexes = deps;
    req.message_infos = slots;
    protobuf::BuildFile(req);
  };
  // With the conflict-policy variable unset, the child must exit with code 2 and a message naming
  // the file and both package paths.
  unsetenv("PROTOBUF_REGISTRATION_CONFLICT");
  EXPECT_EXIT(second_binding(), ::testing::ExitedWithCode(2), "file \"helloworld.proto\".*greeter/gen.*other/gen");
}

}  // namespace
}  // namespace helloworld
