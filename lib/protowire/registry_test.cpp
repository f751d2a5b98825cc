#include "lib/protowire/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "lib/protowire/gzip.h"

namespace plova::protowire {
namespace {

std::string compressedFile(const std::string& name, const std::string& message,
                           const std::string& dependency = "") {
  google::protobuf::FileDescriptorProto f;
  f.set_name(name);
  f.set_package("t");
  f.set_syntax("proto3");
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
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gz.size(), data.size());
  EXPECT_EQ(gzip(data).value(), gz);
  EXPECT_EQ(gunzip(span(gz)).value(), data);
  EXPECT_FALSE(gunzip(span(gz.substr(0, gz.size() / 2))));
  EXPECT_FALSE(gunzip(span(std::string("not gzip"))));
}

TEST(RegistryTest, BuildsFilesInDependencyOrderIntoThePool) {
  Registry r;
  const auto a = compressedFile("a.proto", "A");
  const auto b = compressedFile("b.proto", "B", "a.proto");
  const auto c = compressedFile("c.proto", "C", "missing.proto");

  EXPECT_FALSE(r.registerFile("b0.proto", span(b)));  // named b.proto inside
  ASSERT_TRUE(r.registerFile("a.proto", span(a)));
  ASSERT_TRUE(r.registerFile("b.proto", span(b)));
  EXPECT_FALSE(r.registerFile("a.proto", span(a)));
  auto missing = r.registerFile("c.proto", span(c));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing.proto"), std::string::npos);

  EXPECT_NE(r.pool().FindMessageTypeByName("t.B"), nullptr);
  EXPECT_EQ(r.pool().FindMessageTypeByName("t.C"), nullptr);
  EXPECT_EQ(r.file("b.proto").size(), b.size());
  EXPECT_TRUE(r.file("c.proto").empty());
}

TEST(RegistryTest, TypesByNameInRegistrationOrder) {
  Registry r;
  ASSERT_TRUE(r.registerType("t.B", typeid(int)));
  ASSERT_TRUE(r.registerType("t.A", typeid(double)));
  EXPECT_FALSE(r.registerType("t.B", typeid(int)));
  EXPECT_EQ(r.type("t.A"), std::type_index(typeid(double)));
  EXPECT_FALSE(r.type("t.X"));
  EXPECT_EQ(r.typeNames(), (std::vector<std::string>{"t.B", "t.A"}));
}

}  // namespace
}  // namespace plova::protowire
