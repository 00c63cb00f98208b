// ML-KEM-1024 against an independent implementation (a node script in
// tests/support): keys, ciphertexts and secrets must agree byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/mlkem/mlkem1024.hpp"

using namespace halvorstine;
using namespace halvorstine::mlkem;
using crypto::hex_encode;

namespace {

// Sends every request line to the node script in one run and returns its
// answer lines, split into their space-separated fields.
std::vector<std::vector<std::string>> run_reference(const std::vector<std::string>& requests) {
  // ADD_FAILURE records a failure but does not leave the function, so each early exit needs its
  // own return. The empty result then stops the calling test at its ASSERT on the answer count.
  const char* root = std::getenv("HALVORSTINE_SOURCE_DIR");
  if (!root) ADD_FAILURE() << "HALVORSTINE_SOURCE_DIR is not set";
  if (!root) return {};
  // mkstemp overwrites the XXXXXX in place, so this has to be a writable array, and from then on
  // path holds the real file name.
  char path[] = "/tmp/halvorstine_mlkem_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) ADD_FAILURE() << "mkstemp failed";
  if (fd < 0) return {};
  // Only the reserved name is needed; the stream below opens the file again by path.
  close(fd);
  {
    // The inner scope closes the stream, which flushes the requests to disk before node is started
    // to read them.
    std::ofstream f(path);
    for (const auto& r : requests) f << r << '\n';
  }
  const std::string cmd = std::string("node '") + root + "/tests/support/mlkem_crosscheck.mjs' '" + path + "'";
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    // pclose returns the child's wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(pclose(p), 0) << "node exited with an error";
  } else {
    ADD_FAILURE() << "could not start node";
  }
  std::remove(path);

  std::vector<std::vector<std::string>> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // An empty output line still becomes a row without fields, so later answers keep the index of
    // their request. The tests check a row's size before they read its fields.
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    answers.push_back(row);
  }
  // This is EXPECT because an ASSERT cannot be used in a function that returns a value. Callers
  // repeat the check as an ASSERT before they index; the start of the output is printed to show
  // what node said instead.
  EXPECT_EQ(answers.size(), requests.size()) << output.substr(0, 500);
  return answers;
}

// Seeds: the two extremes, and a few derived from a label so each test run
// covers the same keys.
std::vector<SecretArray<64>> seeds() {
  // The order matters: index 0 is all zeros, 1 is all ones and 2 to 5 come from labels. Tests
  // below pick seeds by these positions, and SHA3-512 supplies exactly the 64 bytes a seed needs.
  std::vector<SecretArray<64>> out;
  ByteArray<64> zeros{}, ones;
  ones.fill(0xff);
  out.emplace_back(zeros);
  out.emplace_back(ones);
  for (int i = 0; i < 4; ++i) out.emplace_back(crypto::sha3_512(as_bytes("mlkem cross-check seed " + std::to_string(i))));
  return out;
}

// Follows the pattern of seeds(): message 0 is all zeros, 1 all ones, later ones are hashed from
// their index. The result is fixed for a given i, so an encapsulation that uses it can be
// repeated.
SecretArray<32> message_for(std::size_t i) {
  if (i == 0) return SecretArray<32>(ByteArray<32>{});
  if (i == 1) {
    ByteArray<32> ones;
    ones.fill(0xff);
    return SecretArray<32>(ones);
  }
  return SecretArray<32>(crypto::sha3_256(as_bytes("mlkem cross-check message " + std::to_string(i))));
}

std::string hex(ByteView b) { return hex_encode(b); }

}  // namespace

// Each seed adds two requests, keygen then encaps, so the answers for seed i sit at 2i and 2i + 1;
// seed 3 has rows 6 and 7.
TEST(MlkemCrossCheck, KeysAndEncapsulationAgreeByteForByte) {
  auto seed_list = seeds();
  std::vector<KeyPair> ours;
  std::vector<Encapsulated> our_enc;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < seed_list.size(); ++i) {
    ours.push_back(keygen(seed_list[i]));
    auto m = message_for(i);
    // Passing the message fixes the only random input, which is what allows ciphertexts from two
    // implementations to be compared directly.
    auto enc = encapsulate(ours.back().encapsulation_key, m);
    ASSERT_TRUE(enc.has_value());
    our_enc.push_back(std::move(*enc));
    requests.push_back("keygen " + hex(seed_list[i].view()));
    requests.push_back("encaps " + hex(ours.back().encapsulation_key) + " " + hex(m.view()));
  }
  auto answers = run_reference(requests);
  // Fatal on purpose: the loop below indexes answers by position and would read past the end if a
  // line were absent.
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < seed_list.size(); ++i) {
    const auto& kg = answers[2 * i];
    const auto& en = answers[2 * i + 1];
    // A row with one field, such as an error word, stops here before kg[1] is read. The message
    // prints that field, with a guard for an empty row.
    ASSERT_EQ(kg.size(), 2u) << "seed " << i << ": " << (kg.empty() ? "" : kg[0]);
    ASSERT_EQ(en.size(), 2u) << "seed " << i;
    EXPECT_EQ(hex(ours[i].encapsulation_key), kg[0]) << "encapsulation key, seed " << i;
    EXPECT_EQ(hex(ours[i].decapsulation_key.view()), kg[1]) << "decapsulation key, seed " << i;
    EXPECT_EQ(hex(our_enc[i].ciphertext), en[0]) << "ciphertext, seed " << i;
    EXPECT_EQ(hex(our_enc[i].shared_secret.view()), en[1]) << "shared secret, seed " << i;
  }
}

// Here the messages are random, so ciphertexts cannot be predicted. What is compared is the secret
// each side recovers from the other side's ciphertext.
TEST(MlkemCrossCheck, EachSideDecapsulatesTheOthersCiphertext) {
  auto seed_list = seeds();
  std::vector<KeyPair> keys;
  std::vector<Encapsulated> ours;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < seed_list.size(); ++i) {
    keys.push_back(keygen(seed_list[i]));
    auto enc = encapsulate(keys.back().encapsulation_key);  // fresh randomness
    ASSERT_TRUE(enc.has_value());
    ours.push_back(std::move(*enc));
    requests.push_back("decaps " + hex(keys.back().decapsulation_key.view()) + " " + hex(ours.back().ciphertext));
    // No message is sent, so our side learns the expected secret only from the second field of the
    // answer.
    requests.push_back("encaps " + hex(keys.back().encapsulation_key));
  }
  auto answers = run_reference(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& theirs_decaps = answers[2 * i];
    const auto& theirs_encaps = answers[2 * i + 1];
    ASSERT_EQ(theirs_decaps.size(), 1u);
    EXPECT_EQ(theirs_decaps[0], hex(ours[i].shared_secret.view())) << "their decapsulation of ours, key " << i;

    ASSERT_EQ(theirs_encaps.size(), 2u);
    // The ciphertext arrives as hex text and has to be bytes again before decapsulate can take it.
    auto ct = crypto::hex_decode(theirs_encaps[0]);
    ASSERT_TRUE(ct.has_value());
    auto secret = decapsulate(keys[i].decapsulation_key, *ct);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(hex(secret->view()), theirs_encaps[1]) << "our decapsulation of theirs, key " << i;
  }
}

TEST(MlkemCrossCheck, TamperedCiphertextGivesTheSameRejectionSecretOnBothSides) {
  auto seed_list = seeds();
  struct Case {
    std::size_t seed;
    // Offsets count from the start of the ciphertext. The vector part takes 4 * 352 = 1408 bytes,
    // so 1407 is its last byte and 1408 the first byte of the scalar part.
    std::size_t byte;
    std::uint8_t flip;
  };
  // The first and last byte of the vector part, the last of the scalar part.
  const Case cases[] = {{0, 0, 0x01}, {1, 1407, 0x80}, {2, 1408, 0x10}, {3, kCiphertextBytes - 1, 0xff}};
  std::vector<std::string> requests;
  std::vector<std::string> real, ours_rejected;
  for (const auto& c : cases) {
    auto kp = keygen(seed_list[c.seed]);
    auto enc = encapsulate(kp.encapsulation_key, message_for(c.seed));
    ASSERT_TRUE(enc.has_value());
    auto tampered = enc->ciphertext;
    // XOR with a non-zero mask is certain to change the byte, whatever value it had.
    tampered[c.byte] ^= c.flip;
    auto secret = decapsulate(kp.decapsulation_key, tampered);
    // A tampered ciphertext of the right length is not an error: decapsulation still returns a
    // secret, one derived from the key's rejection seed and the ciphertext.
    ASSERT_TRUE(secret.has_value());
    real.push_back(hex(enc->shared_secret.view()));
    ours_rejected.push_back(hex(secret->view()));
    requests.push_back("decaps " + hex(kp.decapsulation_key.view()) + " " + hex(tampered));
  }
  auto answers = run_reference(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(answers[i].size(), 1u);
    EXPECT_EQ(answers[i][0], ours_rejected[i]) << "case " << i;
    // Agreement alone is not enough, since both sides would also agree if the change had gone
    // unnoticed and the real secret came back.
    EXPECT_NE(ours_rejected[i], real[i]) << "case " << i;
  }
}

TEST(MlkemCrossCheck, BothSidesRefuseTheSameMalformedKeys) {
  auto kp = keygen(seeds()[2]);
  auto m = message_for(2);
  auto enc = encapsulate(kp.encapsulation_key, m);
  ASSERT_TRUE(enc.has_value());

  // Encapsulation keys: each entry sets one 12-bit coefficient.
  struct EkCase {
    std::size_t index;
    unsigned value;
  };
  const EkCase ek_cases[] = {{0, 3328}, {0, 3329}, {301, 4095}, {1023, 3329}, {1023, 3328}};
  // Decapsulation keys: one byte flipped in the private part, the stored
  // encapsulation key, or its stored hash.
  const std::size_t dk_flips[] = {10, 1600, 3110};

  std::vector<std::string> requests;
  std::vector<bool> ours_accepted;
  for (const auto& c : ek_cases) {
    auto ek = kp.encapsulation_key;
    // Two 12-bit coefficients share three bytes, so the pair holding index 301 starts at 301 / 2 *
    // 3 = 450. Index 1023 starts at 1533 and ends at 1535, the last byte before rho.
    std::size_t byte = c.index / 2 * 3;
    if (c.index % 2 == 0) {
      // An even coefficient fills the first byte and the low half of the second; the high half
      // belongs to its neighbour and is kept. For 3329 (0xd01) the byte becomes 0x01 and the low
      // half 0xd.
      ek[byte] = static_cast<std::uint8_t>(c.value);
      ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0xf0) | (c.value >> 8));
    } else {
      // An odd coefficient starts in the high half of the second byte and fills the third. For
      // 3329 the high half becomes 1 and the third byte 0xd0.
      ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0x0f) | ((c.value & 0x0f) << 4));
      ek[byte + 2] = static_cast<std::uint8_t>(c.value >> 4);
    }
    // Results are recorded in request order, five encapsulation keys and then three decapsulation
    // keys; the expected list at the end relies on that order.
    ours_accepted.push_back(encapsulate(ek, m).has_value());
    requests.push_back("encaps " + hex(ek) + " " + hex(m.view()));
  }
  for (std::size_t at : dk_flips) {
    // Works on a clone so that each case carries exactly one flipped bit. Byte 10 lies in the
    // private part (below 1536), 1600 in the encapsulation key (1536 to 3103) and 3110 in the hash
    // (3104 to 3135).
    auto dk = kp.decapsulation_key.clone();
    dk.data()[at] ^= 0x01;
    ours_accepted.push_back(decapsulate(dk, enc->ciphertext).has_value());
    requests.push_back("decaps " + hex(dk.view()) + " " + hex(enc->ciphertext));
  }
  auto answers = run_reference(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_FALSE(answers[i].empty());
    // Only acceptance is compared here, so the rest of the answer is ignored.
    const bool theirs_accepted = answers[i][0] != "error";
    // The first seven characters are the command word and its space, which keeps the long hex keys
    // out of the failure message.
    EXPECT_EQ(ours_accepted[i], theirs_accepted) << "case " << i << ": " << requests[i].substr(0, 7);
  }
  // The first and last key cases are valid, the others are not; the
  // flipped private byte still passes the hash check.
  EXPECT_EQ(ours_accepted, (std::vector<bool>{true, false, false, false, true, true, false, false}));
}
