/*
 * Checks the one-time codes against the RFC values and pins the rules of Validate: one step either
 * side of now, no reuse of an accepted step, and six ASCII digits only. The validation tests take
 * their times from At, so their results do not depend on the real clock.
 */
#include "internal/totp/totp.h"

#include <gtest/gtest.h>

namespace kiv::totp {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const std::string kRfcSecret = "12345678901234567890";

system_clock::time_point At(int64_t unix) { return system_clock::time_point(seconds(unix)); }

TEST(Totp, Rfc6238Sha1Vectors) {
  // 1111111109 and 1111111111 are two seconds apart but lie in steps 37037036 and 37037037, so
  // they pin the step boundary as well as the leading zero.
  struct {
    int64_t time;
    const char* code;
  } vectors[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                 {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& v : vectors) EXPECT_EQ(Code(kRfcSecret, Step(At(v.time))), v.code) << v.time;
  // The last vector (year 2603) lies beyond the clock's nanosecond range.
  EXPECT_EQ(Code(kRfcSecret, 20000000000 / 30), "353130");
}

TEST(Totp, WindowOfThreeSteps) {
  auto now = At(1111111111);
  int64_t step = Step(now);
  for (int64_t d : {-1, 0, 1}) {
    EXPECT_EQ(Validate(kRfcSecret, Code(kRfcSecret, step + d), now, 0), step + d) << d;
  }
  for (int64_t d : {-2, 2}) {
    EXPECT_EQ(Validate(kRfcSecret, Code(kRfcSecret, step + d), now, 0), std::nullopt) << d;
  }
}

TEST(Totp, ReplayRule) {
  auto now = At(1234567890);
  int64_t step = Step(now);
  std::string current = Code(kRfcSecret, step);
  ASSERT_EQ(Validate(kRfcSecret, current, now, step - 1), step);
  EXPECT_EQ(Validate(kRfcSecret, current, now, step), std::nullopt);  // used once already
  EXPECT_EQ(Validate(kRfcSecret, Code(kRfcSecret, step + 1), now, step), step + 1);
  // This code is inside the window, but its step is below last.
  EXPECT_EQ(Validate(kRfcSecret, Code(kRfcSecret, step - 1), now, step), std::nullopt);
}

TEST(Totp, EarlierStepWinsWhenTwoShareACode) {
  // Steps 910737 and 910738 of the RFC secret share the code 911617.
  auto now = At(910738 * 30);
  ASSERT_EQ(Code(kRfcSecret, 910737), "911617");
  ASSERT_EQ(Code(kRfcSecret, 910738), "911617");
  EXPECT_EQ(Validate(kRfcSecret, "911617", now, 0), 910737);
  // Both steps match; the first is not later than last, so the search goes on to the second.
  EXPECT_EQ(Validate(kRfcSecret, "911617", now, 910737), 910738);
}

TEST(Totp, MalformedCodesAreRefused) {
  auto now = At(59);
  std::string good = Code(kRfcSecret, Step(now));
  // The full-width digits take three bytes each, 18 in all, and fail on length; "28708a" has the
  // right length and fails on its last character.
  for (std::string code : {good.substr(0, 5), good + "0", std::string("28708a"), std::string(" 287082"),
                           std::string("２８７０８２"), std::string("")}) {
    EXPECT_EQ(Validate(kRfcSecret, code, now, 0), std::nullopt) << code;
  }
}

TEST(Totp, Base32WithoutPadding) {
  // Inputs of one to five bytes leave 3, 1, 4, 2 and 0 bits over, which covers each way the last
  // character can be made.
  struct {
    const char *in, *out;
  } cases[] = {{"", ""},          {"f", "MY"},         {"fo", "MZXQ"},         {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(EncodeSecret(c.in), c.out);
  EXPECT_EQ(EncodeSecret(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Totp, GeneratedSecretsAreFreshAndTwentyBytes) {
  std::string a = GenerateSecret(), b = GenerateSecret();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_EQ(EncodeSecret(a).size(), 32u);
}

TEST(Totp, UriEscaping) {
  std::string b32 = EncodeSecret(kRfcSecret);
  EXPECT_EQ(URI("Kiv", "alice", kRfcSecret),
            "otpauth://totp/Kiv:alice?algorithm=SHA1&digits=6&issuer=Kiv&period=30&secret=" + b32);
  EXPECT_EQ(URI("Mon bastion", "alice", kRfcSecret),
            "otpauth://totp/Mon%20bastion:alice?algorithm=SHA1&digits=6&issuer=Mon+bastion"
            "&period=30&secret=" + b32);
  // The label keeps & as it is, while the query must escape it, or it would end the issuer there;
  // é becomes its two UTF-8 bytes.
  EXPECT_EQ(URI("A&B/C;é", "bob@ex.org,x?$+=~", kRfcSecret),
            "otpauth://totp/A&B%2FC%3B%C3%A9:bob@ex.org%2Cx%3F$+=~?algorithm=SHA1&digits=6"
            "&issuer=A%26B%2FC%3B%C3%A9&period=30&secret=" + b32);
}

}  // namespace
}  // namespace kiv::totp
