/*
 * Tests the gzip helpers and the registry with small schema files built in memory. compressedFile
 * makes the bytes, span lends them to a Registry, and pool() then has to decode and link them.
 * Since the registry keeps only references, the tests hold the compressed strings in locals that
 * outlive their use. Each registry test makes its own Registry and leaves the process-wide one
 * alone.
 */
#include "lib/protowire/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/protowire/gzip.h"

namespace plova::protowire {
namespace {

// Makes a compressed schema file with one message of one string field, in package t, so message A
// is found as t.A.
std::string compressedFile(const std::string& name, const std::string& message,
                           const std::string& dependency = "") {
  google::protobuf::FileDescriptorProto f;
  f.set_name(name);
  f.set_package("t");
  f.set_syntax("proto3");
  // Only the name of the import is recorded, so a file can be made whose import does not exist.
  if (!dependency.empty()) f.add_dependency(dependency);
  auto* m = f.add_message_type();
  m->set_name(message);
  auto* field = m->add_field();
  field->set_name("s");
  field->set_number(1);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  return gzip(f.SerializeAsString()).value();
}

std::span<const unsigned char> span(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(GzipTest, RoundTripsAndIsDeterministic) {
  std::string data(5000, 'a');
  data += "tail";
  auto gz = gzip(data).value();
  // A gzip member starts with these two bytes.
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gz.size(), data.size());
  EXPECT_EQ(gzip(data).value(), gz);
  EXPECT_EQ(gunzip(span(gz)).value(), data);
  // Half a stream runs out of input before its end marker and must fail instead of returning
  // partial data.
  EXPECT_FALSE(gunzip(span(gz.substr(0, gz.size() / 2))));
  EXPECT_FALSE(gunzip(span(std::string("not gzip"))));
}

TEST(RegistryTest, BuildsTheFilesIntoThePoolOnFirstUse) {
  Registry r;
  const auto a = compressedFile("a.proto", "A");
  const auto b = compressedFile("b.proto", "B", "a.proto");
  ASSERT_TRUE(r.registerFile("a.proto", span(a)));
  ASSERT_TRUE(r.registerFile("b.proto", span(b)));
  EXPECT_FALSE(r.registerFile("a.proto", span(a)));
  // Equal pointers show that the registry refers to the caller's bytes and made no copy.
  EXPECT_EQ(r.file("b.proto").data(), reinterpret_cast<const unsigned char*>(b.data()));
  EXPECT_TRUE(r.file("c.proto").empty());

  auto pool = r.pool();
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_NE((*pool)->FindMessageTypeByName("t.B"), nullptr);
  EXPECT_EQ((*pool)->FindMessageTypeByName("t.D"), nullptr);

  // A file registered after the first use joins the same pool at the next.
  const auto d = compressedFile("d.proto", "D", "b.proto");
  ASSERT_TRUE(r.registerFile("d.proto", span(d)));
  auto again = r.pool();
  ASSERT_TRUE(again) << again.error().message();
  // The pool object is extended in place, so the pointer handed out earlier still works.
  EXPECT_EQ(*again, *pool);
  EXPECT_NE((*again)->FindMessageTypeByName("t.D"), nullptr);
}

TEST(RegistryTest, ABrokenFileFailsTheFirstUseAndEveryLaterOne) {
  const auto a = compressedFile("a.proto", "A");
  const auto b = compressedFile("b.proto", "B", "a.proto");
  const auto orphan = compressedFile("c.proto", "C", "missing.proto");
  // Valid gzip around bytes that do not parse as a message, so the failure comes after
  // decompression.
  const auto garbage = gzip("\xff\xff\xff").value();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const std::string*>> files;
    std::string_view prefix;
    std::string_view mentions;
  };
  // Needs a named string because the table stores pointers to its data.
  const std::string not_gzip = "not gzip";
  // With b.proto registered ahead of a.proto the build fails although both are present, because
  // files are built in registration order.
  const Case kCases[] = {
      {"named otherwise inside",
       {{"b0.proto", &b}},
       "b0.proto: ",
       "descriptor names the file b.proto"},
      {"import missing", {{"c.proto", &orphan}}, "c.proto: ", "missing.proto"},
      {"import registered after", {{"b.proto", &b}, {"a.proto", &a}}, "b.proto: ", "a.proto"},
      {"not gzip", {{"x.proto", &not_gzip}}, "x.proto: ", ""},
      {"not a descriptor",
       {{"x.proto", &garbage}},
       "x.proto: ",
       "not a serialized FileDescriptorProto"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry r;
    for (const auto& [path, data] : c.files) ASSERT_TRUE(r.registerFile(path, span(*data)));
    // The second round checks that the failure is remembered and reported with the same prefix.
    for (int use = 0; use < 2; ++use) {
      auto pool = r.pool();
      ASSERT_FALSE(pool);
      EXPECT_TRUE(pool.error().message().starts_with(c.prefix)) << pool.error().message();
      EXPECT_NE(pool.error().message().find(c.mentions), std::string::npos)
          << pool.error().message();
    }
  }
}

TEST(RegistryTest, TypesByNameInRegistrationOrder) {
  Registry r;
  ASSERT_TRUE(r.registerType("t.B", typeid(int)));
  ASSERT_TRUE(r.registerType("t.A", typeid(double)));
  // The name alone decides, so repeating it with the same type is refused too.
  EXPECT_FALSE(r.registerType("t.B", typeid(int)));
  EXPECT_EQ(r.type("t.A"), std::type_index(typeid(double)));
  EXPECT_FALSE(r.type("t.X"));
  // The order is that of registration, not alphabetical, and the refused duplicate left no entry.
  EXPECT_EQ(r.typeNames(), (std::vector<std::string>{"t.B", "t.A"}));
}

}  // namespace
}  // namespace plova::protowire
