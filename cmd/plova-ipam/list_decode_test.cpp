/*
 * Holds decodeLeaseList and decodeRangeList to the plain route, a JSON tree followed by the typed
 * decoder, which reference() spells out. expectSame compares the two outcomes: equal lists when
 * both decode, equal error texts when both fail. The bodies are generated server answers,
 * hand-written good and bad forms, and single-byte changes and cuts of a generated answer. Because
 * the decoders fall back to that same route by themselves, these comparisons cannot tell whether
 * the single pass did the work; direct calls to scanLeaseList and scanRangeList check that.
 */
#include "cmd/plova-ipam/list_decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/plova-ipam/list_scan.h"
#include "lib/kube/client.h"

namespace plova::ipam {
namespace {

using nlohmann::json;

// The decoders called without a path put their default one into error texts, so for failing bodies
// these two have to match it letter by letter.
constexpr std::string_view kLeasePath = "/apis/ipam.plova.dev/v1/leases";
constexpr std::string_view kRangePath = "/apis/ipam.plova.dev/v1/ranges";

// What the client did before the list decoder existed: the whole answer as a
// JSON tree (its list request's decoding), then the typed decoder; the
// managed fields left out as the plugin's lists leave them out.
template <class List>
Result<List> reference(std::string_view body, std::string_view path) {
  // An error from here is returned unchanged, with the path in its text; only errors of the typed
  // decoder below get the "decoding list" prefix.
  json doc = PLOVA_TRY(kube::decodeListAnswer(path, body));
  List list;
  if (auto decoded = list.fromJson(doc); !decoded) {
    return fail(std::move(decoded).error().context("decoding list"));
  }
  // Without this the lists would differ for bodies with managed fields, which the single pass does
  // not keep.
  dropManagedFields(list);
  return list;
}

// One Lease as the API server writes it.
std::string serverLease(int i) {
  return fmt::format(
      R"({{"apiVersion":"ipam.plova.dev/v1","kind":"Lease","metadata":{{"creationTimestamp":)"
      R"("2026-12-15T05:40:{:02}Z","generation":1,"managedFields":[{{"apiVersion":)"
      R"("ipam.plova.dev/v1","fieldsType":"FieldsV1","fieldsV1":{{"f:spec":{{".":{{}},)"
      R"("f:agent":{{}},"f:for":{{}},"f:ip":{{}},"f:lastAssigned":{{}}}}}},"manager":)"
      R"("plova-ipam","operation":"Update","time":"2026-12-15T05:40:{:02}Z"}}],"name":)"
      R"("10-0-{}-{}","resourceVersion":"{}","uid":"6f1c0a3e-0000-4000-8000-{:012}"}},)"
      R"("spec":{{"agent":"cni/plova-ipam/node-a","for":"container-{}","ip":"10.0.{}.{}",)"
      R"("lastAssigned":"2026-12-15T05:40:{:02}Z"}}}})",
      i % 60, i % 60, i / 250, i % 250, 1000 + i, i, i, i / 250, i % 250, i % 60);
}

std::string serverLeaseList(int n) {
  std::string body =
      R"({"apiVersion":"ipam.plova.dev/v1","items":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes ahead of the second and later items, so n = 0 gives empty brackets and no
    // comma trails the last item.
    if (i > 0) body += ',';
    body += serverLease(i);
  }
  body += R"(],"kind":"LeaseList","metadata":{"continue":"","resourceVersion":"12345"}})";
  return body;
}

// A failed ASSERT leaves only this helper, not the test that called it, so a loop over bodies goes
// on and reports each one that differs. The messages carry the body because the source position
// alone would not tell which one failed.
template <class List>
void expectSame(const Result<List>& got, const Result<List>& want, std::string_view body) {
  // Compared first: from here on want speaks for both results, and the error() calls below cannot
  // meet a result that holds a value.
  ASSERT_EQ(got.has_value(), want.has_value())
      << "body: " << body << "\n"
      << (got ? "decoded, reference says: " + want.error().message()
              : "failed: " + got.error().message());
  if (want) {
    EXPECT_TRUE(*got == *want) << "body: " << body;
  } else {
    // The text has to match as well as the failure, since it names the request or the field to
    // whoever reads it.
    EXPECT_EQ(got.error().message(), want.error().message()) << "body: " << body;
  }
}

TEST(DecodeLeaseListTest, ServerAnswerDecodesAsBefore) {
  // With 300 items the generated third octet goes from 0 to 1, which happens at item 250.
  const std::string body = serverLeaseList(300);
  auto got = decodeLeaseList(body);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->items);
  ASSERT_EQ(got->items->size(), 300u);
  // Item 251 lies past that step: 251 / 250 = 1 and 251 % 250 = 1 give the two last octets.
  const v1::Lease& l = (*got->items)[251];
  EXPECT_EQ(l.metadata.name, "10-0-1-1");
  EXPECT_EQ(l.spec.ip, "10.0.1.1");
  EXPECT_EQ(l.spec.for_, "container-251");
  EXPECT_EQ(l.metadata.resource_version, "1251");
  EXPECT_TRUE(l.metadata.managed_fields.empty());
  EXPECT_EQ(got->metadata.resource_version, "12345");
  expectSame(got, reference<v1::LeaseList>(body, kLeasePath), body);
}

// Bodies of every shape; each must decode, or fail with the text, exactly as
// the JSON tree and the typed decoder do.
const std::vector<std::string> kLeaseBodies = {
    // good, in many forms
    R"({"kind":"LeaseList","items":null})",
    R"({"kind":"LeaseList"})",
    R"({"items":[]})",
    R"( {"items":[null,{},{"spec":null,"metadata":null}]} )",
    "\t\r\n{\"items\" : [ { \"spec\" : { \"ip\" : \"10.0.0.1\" } } ] }\n",
    R"({"items":[{"spec":{"ip":"10.0.0.1","ip":"10.0.0.2"}}]})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"},"spec":{"for":"x"}}]})",
    R"({"items":[{"metadata":{"name":"a"},"metadata":{"uid":"u"}}]})",
    R"({"items":[{"metadata":{"labels":{"a":"1","a":null,"b":"2"}}}]})",
    R"({"items":[{"metadata":{"annotations":{"k":"v \"q\" \\ \/ \b\f\n\r\t \u00e9 \u20ac \ud83d\ude00 \u003c"}}}]})",
    "{\"items\":[{\"spec\":{\"for\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}}]}",
    R"({"items":[{"metadata":{"finalizers":["a",null,"b"],"ownerReferences":[null,{"name":"o","controller":true,"blockOwnerDeletion":null}]}}]})",
    R"({"items":[{"metadata":{"generation":-0,"deletionGracePeriodSeconds":null,"deletionTimestamp":null,"creationTimestamp":null}}]})",
    R"({"items":[{"metadata":{"generation":9223372036854775807,"deletionGracePeriodSeconds":-30}}]})",
    R"({"items":[{"metadata":{"managedFields":[null,{"fieldsV1":null,"time":null},{"fieldsV1":{"a":[1,-2,true,false,null,"s",{}],"a":{"b":0}}}]}}]})",
    R"({"items":[{"spec":{"lastAssigned":"2026-01-02T03:04:05.123+01:30"}}]})",
    R"({"items":[{"spec":{"lastAssigned":null}}]})",
    R"({"unknown":{"x":[1.5,-2e10,3E+2,0.0,true,null,"s\u0000"]},"items":[{"extra":[[],{}],"spec":{"zz":1e5}}],"metadata":{"remainingItemCount":3,"continue":"c","selfLink":"l"}})",
    R"({"metadata":{"remainingItemCount":null},"items":[]})",
    "\xef\xbb\xbf{\"items\":[]}",
    // bad
    "",
    "   ",
    "[]",
    "null",
    "\"items\"",
    R"({"items":[})",
    R"({"items":[]}x)",
    R"({"items":[]} {})",
    R"({"items":[],})",
    R"({"items":[1,]})",
    R"({'items':[]})",
    R"({"items":5})",
    R"({"items":{}})",
    R"({"items":"[]"})",
    R"({"items":[5]})",
    R"({"items":[[]]})",
    R"({"kind":5,"items":[]})",
    R"({"metadata":[],"items":[]})",
    R"({"metadata":{"resourceVersion":5}})",
    R"({"metadata":{"remainingItemCount":"3"}})",
    R"({"metadata":{"remainingItemCount":1.0}})",
    R"({"metadata":{"remainingItemCount":18446744073709551615}})",
    R"({"items":[{},{"apiVersion":true}]})",
    R"({"items":[{"metadata":"m"}]})",
    R"({"items":[{"metadata":{"name":1}}]})",
    R"({"items":[{"metadata":{"generation":"1"}}]})",
    R"({"items":[{"metadata":{"generation":1e3}}]})",
    R"({"items":[{"metadata":{"generation":9223372036854775808}}]})",
    R"({"items":[{"metadata":{"generation":-9223372036854775809}}]})",
    R"({"items":[{"metadata":{"generation":01}}]})",
    R"({"items":[{"metadata":{"creationTimestamp":"yesterday"}}]})",
    R"({"items":[{"metadata":{"creationTimestamp":5}}]})",
    R"({"items":[{"metadata":{"deletionTimestamp":"2026-13-01T00:00:00Z"}}]})",
    R"({"items":[{"metadata":{"labels":[]}}]})",
    R"({"items":[{"metadata":{"labels":{"a":1}}}]})",
    R"({"items":[{"metadata":{"finalizers":[1]}}]})",
    R"({"items":[{"metadata":{"ownerReferences":[{"controller":"yes"}]}}]})",
    R"({"items":[{"metadata":{"ownerReferences":[5]}}]})",
    R"({"items":[{"metadata":{"managedFields":{}}}]})",
    R"({"items":[{"metadata":{"managedFields":[{"fieldsV1":[]}]}}]})",
    R"({"items":[{"metadata":{"managedFields":[{"time":"now"}]}}]})",
    R"({"items":[{"spec":[]}]})",
    R"({"items":[{"spec":{"ip":10}}]})",
    R"({"items":[{"spec":{"lastAssigned":true}}]})",
    R"({"items":[{"spec":{"lastAssigned":"2026-01-02T03:04:05"}}]})",
    R"({"items":[{"spec":{"ip":"a
b"}}]})",
    R"({"items":[{"spec":{"ip":"\x"}}]})",
    R"({"items":[{"spec":{"ip":"\ud800"}}]})",
    R"({"items":[{"spec":{"ip":"\udc00\ud800"}}]})",
    R"({"items":[{"spec":{"ip":"\u12"}}]})",
    "{\"items\":[{\"spec\":{\"ip\":\"\xff\"}}]}",
    "{\"items\":[{\"spec\":{\"ip\":\"\xc0\xaf\"}}]}",
    "{\"items\":[{\"spec\":{\"ip\":\"\xed\xa0\x80\"}}]}",
    "{\"items\":[{\"spec\":{\"ip\":\"\xe2\x82\"}}]}",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":[1.]})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":-})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":1e400})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":tru})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":nul})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":{"a"}})",
    R"({"items":[{"spec":{"ip":"10.0.0.1"}}],"unknown":[)",
    R"({"items":[{"spec":{"ip":"10.0.0.1"})",
};

TEST(DecodeLeaseListTest, EveryBodyAsBefore) {
  for (const std::string& body : kLeaseBodies) {
    // Both overloads are run: the first uses the default path, the second has to carry the
    // caller's path into errors about the answer's shape. For bodies that decode, the path makes
    // no difference.
    expectSame(decodeLeaseList(body), reference<v1::LeaseList>(body, kLeasePath), body);
    expectSame(decodeLeaseList(body, "/other"), reference<v1::LeaseList>(body, "/other"), body);
  }
}

// The single-pass decoder takes the forms the API server writes, and more,
// without leaving them to the JSON tree.
TEST(DecodeLeaseListTest, ScannerTakesCommonForms) {
  const std::vector<std::string> bodies = {
      serverLeaseList(0),
      serverLeaseList(3),
      R"({"kind":"LeaseList","items":null})",
      R"({"items":[null,{},{"spec":null,"metadata":null}]})",
      R"({"items":[{"metadata":{"annotations":{"k":"\"q\" \u00e9 \ud83d\ude00 \u003c\n"}}}]})",
      "{\"items\":[{\"spec\":{\"for\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}}]}",
      R"({"items":[{"metadata":{"labels":{"a":"1","a":null},"finalizers":["f"],"generation":-0}}]})",
      R"({"extra":{"x":[true,null,"s",-3]},"items":[{"spec":{"lastAssigned":"2026-01-02T03:04:05.5+01:30"}}]})",
  };
  for (const std::string& body : bodies) {
    // Called directly, because decodeLeaseList would hide a scanner that gave up by taking the
    // tree instead.
    auto fast = scanLeaseList(body);
    ASSERT_TRUE(fast.has_value()) << body;
    auto want = reference<v1::LeaseList>(body, kLeasePath);
    // The reference has to succeed too, or there would be no list to compare with below.
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_TRUE(*fast == *want) << body;
  }
}

// Every single-byte change of a real answer decodes, or fails, as before.
TEST(DecodeLeaseListTest, MutatedAnswersAsBefore) {
  // One item keeps the work bounded: each byte of it costs up to 13 changed bodies and one cut,
  // and each of those is decoded by both routes.
  const std::string good = serverLeaseList(1);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Mostly bytes that steer a JSON parser: quote, brackets, separators, a digit, a sign, a blank
    // and a backslash. The last one, 0x80, cannot start a UTF-8 sequence.
    for (char c : std::string_view("\"{}[],:0-x \\\x80")) {
      // Putting the same byte back would only test the unchanged answer again.
      if (good[i] == c) continue;
      std::string body = good;
      body[i] = c;
      expectSame(decodeLeaseList(body), reference<v1::LeaseList>(body, kLeasePath), body);
    }
    // The first i bytes, from the empty body up to everything but the closing brace, stand for an
    // answer that broke off.
    const std::string cut = good.substr(0, i);
    expectSame(decodeLeaseList(cut), reference<v1::LeaseList>(cut, kLeasePath), cut);
  }
}

TEST(DecodeLeaseListTest, ErrorTexts) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first two cases fail on the answer's shape and name the request's path; the last two fail
  // on a field and name the way to it, list index included.
  const std::vector<Case> cases = {
      {"[]",
       R"(unable to decode the answer to GET /apis/ipam.plova.dev/v1/leases: not a JSON object (starts with "[]"))"},
      {R"({"items":5})",
       "unable to decode the answer to GET /apis/ipam.plova.dev/v1/leases: items is not a list"},
      {R"({"items":[{},{"spec":{"ip":10}}]})",
       "decoding list: decoding LeaseList: items[1]: spec: ip: expected string, got number"},
      {R"({"items":[{"metadata":{"managedFields":[{},{"fieldsV1":[]}]}}]})",
       "decoding list: decoding LeaseList: items[0]: metadata: managedFields[1]: fieldsV1: "
       "expected object, got array"},
  };
  for (const Case& c : cases) {
    auto got = decodeLeaseList(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The body has 102 bytes, of which the message quotes the first 80: the '[' and 79 blanks.
  const std::string long_body = "[" + std::string(100, ' ') + "]";
  auto got = decodeLeaseList(long_body, "/p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            fmt::format(R"(unable to decode the answer to GET /p: not a JSON object (starts with "{}"))",
                        long_body.substr(0, 80)));
}

// The scanner checks below pick entries 1 and 2 by their index, so new bodies belong at the end.
const std::vector<std::string> kRangeBodies = {
    R"({"kind":"RangeList","items":null})",
    R"({"apiVersion":"ipam.plova.dev/v1","items":[{"apiVersion":"ipam.plova.dev/v1","kind":"Range","metadata":{"name":"net","uid":"u","resourceVersion":"7","creationTimestamp":"2026-12-15T05:00:00Z"},"spec":{"type":"IPv4","network":"10.0.0.0/16","gateway":"10.0.0.1","ranges":[{"from":"10.0.0.10","to":"10.0.0.20"},null,{"from":"10.0.1.0"}]}}],"kind":"RangeList","metadata":{"resourceVersion":"9"}})",
    R"({"items":[{"spec":{"ranges":null}},{"spec":{"ranges":[]}},{"spec":{"type":null}}]})",
    R"({"items":[{"spec":{"type":5}}]})",
    R"({"items":[{"spec":{"ranges":{}}}]})",
    R"({"items":[{"spec":{"ranges":[5]}}]})",
    R"({"items":[{"spec":{"ranges":[{"from":1}]}}]})",
    R"({"items":7})",
    R"([])",
};

TEST(DecodeRangeListTest, EveryBodyAsBefore) {
  for (const std::string& body : kRangeBodies) {
    expectSame(decodeRangeList(body), reference<v1::RangeList>(body, kRangePath), body);
  }
  // These two have to pass in the single pass itself: entry 1 has a null among its ranges, entry 2
  // has null ranges, empty ranges and a null type.
  EXPECT_TRUE(scanRangeList(kRangeBodies[1]).has_value());
  EXPECT_TRUE(scanRangeList(kRangeBodies[2]).has_value());
  // The scan gives no reason when it fails, so this text, with its way down to the field, has to
  // come from the typed decoder after the fallback.
  auto got = decodeRangeList(R"({"items":[{"spec":{"ranges":[{"from":1}]}}]})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "decoding list: decoding RangeList: items[0]: spec: ranges[0]: from: expected "
            "string, got number");
}

}  // namespace
}  // namespace plova::ipam
