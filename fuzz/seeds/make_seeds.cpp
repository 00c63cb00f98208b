// Writes the generated part of the seed corpora: real envelopes sealed to the
// fixed recipient, real frames, control messages, histories, session stores,
// MLS messages, welcomes to the fixed member and state files, each made by
// the program's own code as its tests make them; and the reproducers of the
// three faults of hostile input (a frame of many keys, a megabyte of
// brackets, a commit of a million proposals by reference).
//
//   halvorstine_fuzz_seeds <fuzz/corpus>
//
// Files are named "seed-..." and "repro-..."; run it again after a format
// changes and commit what it writes. Inputs libFuzzer found are kept beside
// them under their hashes.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/mls/mls_member.hpp"
#include "core/session/session_store.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/messaging/files.hpp"
#include "desktop/messaging/message_record.hpp"
#include "fuzz/support/fixed_identity.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "relays/event.hpp"

using namespace halvorstine;
namespace fs = std::filesystem;

namespace {

// Set once by main before the generators run; put joins each target's folder to it. While it is
// empty, that join gives a path relative to the working directory.
fs::path g_root;

// Creates the target's folder when it is missing and replaces a file of the same name, so a second
// run overwrites the earlier seeds. Files under other names stay, such as one whose seed was
// renamed here.
void put(const std::string& target, const std::string& name, ByteView bytes) {
  fs::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void put(const std::string& target, const std::string& name, std::string_view text) { put(target, name, as_bytes(text)); }

// The hybrid form differs only in carrying the ML-KEM key; the seeds named v2 are sealed to that
// form.
core::PeerAddress recipient(bool hybrid) {
  core::PeerAddress a{fuzz::recipient_view().public_key, fuzz::recipient_spend().public_key, std::nullopt};
  if (hybrid) {
    auto ek = fuzz::recipient_mlkem_public();
    a.mlkem_public = Bytes(ek.begin(), ek.end());
  }
  return a;
}

// Sealing updates the store: calls with the same store and recipient continue one session, and an
// empty store begins a new one. The store a caller passes therefore decides whether its envelope
// is a first or a later message.
core::Envelope sealed(core::SessionStore& store, const core::PeerAddress& to, ByteView plaintext) {
  return core::session_seal(store, to, plaintext, fuzz::sender_signing(), 0).value();
}

// What extra_keys holds goes in after the event is signed, so the signature is made without it. A
// non-empty text must begin with a comma, since it follows the event's last member.
std::string frame_of(const core::Envelope& e, std::string_view extra_keys = {}) {
  relays::EventKeys keys;
  std::string event = relays::event_json(relays::build_signed_event(core::envelope_to_bytes(e), keys));
  // Position size() - 1 is just before the closing brace: {"id":"a"} has 10 characters, so
  // ,"x":null goes in at 9 and gives {"id":"a","x":null}. This needs an event text that ends in
  // the brace, with no space or newline after it.
  if (!extra_keys.empty()) event.insert(event.size() - 1, extra_keys);
  return R"(["EVENT","velmora-sub-1",)" + event + "]";
}

// The prefix may be at most as long as the plaintext, or the start iterator would pass the end.
// Callers pair each plaintext with the prefix constant of its own kind.
Bytes body_after_prefix(const Bytes& plaintext, std::size_t prefix) { return Bytes(plaintext.begin() + prefix, plaintext.end()); }

void envelopes_and_frames() {
  core::SessionStore store;
  const Bytes text = to_bytes("hello from the seed corpus");
  const auto file = messaging::build_file_message("notes.txt", as_bytes("a small file\n")).value();
  const auto typing = messaging::build_typing_message("bob", 5).value();
  const auto receipt = messaging::build_receipt_message("0123456789abcdef", "read").value();

  // v1 has to be sealed before v1_next: both go through the same store, and the first one opens
  // the session. The store is written out below as the sender's, so whatever is sealed through it
  // also shapes that seed.
  const auto v1 = sealed(store, recipient(false), text);
  const auto v1_next = sealed(store, recipient(false), file.plaintext);
  core::SessionStore other_store;
  const auto v2 = sealed(other_store, recipient(true), typing);
  core::SessionStore third;
  const auto v1_receipt = sealed(third, recipient(false), receipt);
  // The envelope sealed to this key pair decodes, but the fixed recipient's secrets do not fit it.
  // It leads the envelope_open target to the branch where nothing opens and the store must stay
  // empty.
  auto stranger = core::generate_x25519_keypair();
  core::SessionStore fourth;
  const auto foreign = sealed(fourth, core::PeerAddress{stranger.public_key, stranger.public_key, std::nullopt}, text);

  put("envelope_open", "seed-v1-text", core::envelope_to_bytes(v1));
  put("envelope_open", "seed-v1-second-of-session", core::envelope_to_bytes(v1_next));
  put("envelope_open", "seed-v2-typing", core::envelope_to_bytes(v2));
  put("envelope_open", "seed-v1-receipt", core::envelope_to_bytes(v1_receipt));
  put("envelope_open", "seed-for-another-recipient", core::envelope_to_bytes(foreign));

  put("relay_frame", "seed-event-frame", frame_of(v1));
  put("relay_frame", "seed-event-frame-v2", frame_of(v2));
  put("relay_frame", "seed-event-frame-extra-keys", frame_of(v1, R"(,"relay_seen":{"at":[1,2,3]},"x":null)"));
  // The event is an array of seven values instead of an object: the envelope's hex is the sixth,
  // and the id, key and signature are placeholder words. One more element follows the event in the
  // frame.
  put("relay_frame", "seed-event-array-form",
      R"(["EVENT","s",["id","pk",1,1059,[["p","x"]],")" + crypto::hex_encode(core::envelope_to_bytes(v1)) +
          R"(","sig"],"more"])");
  put("relay_frame", "seed-ok", R"(["OK","0123",true,""])");
  put("relay_frame", "seed-refused", R"(["OK","0123",false,"invalid: bad signature"])");
  put("relay_frame", "seed-notice", R"(["NOTICE","slow down"])");
  put("relay_frame", "seed-closed", R"(["CLOSED","velmora-sub-1","error: shutting down"])");
  put("relay_frame", "seed-eose", R"(["EOSE","velmora-sub-1"])");
  put("relay_frame", "seed-req", relays::req_message(relays::kDirectSubscriptionId));

  // Inner payloads: the plaintext of a sealed envelope, with and without a
  // sender block, padded and not.
  core::InnerPayload p;
  // Random bytes are enough here, because the payload is only encoded and never decrypted. They
  // also make these seeds differ from run to run when the format has not changed.
  p.payload_id = crypto::os_random_array<16>();
  p.ratchet_header = crypto::os_random_bytes(core::kRatchetHeaderBytes);
  p.ratchet_ciphertext = crypto::os_random_bytes(40);
  put("inner_payload", "seed-unsigned-unpadded", core::encode_padded_payload(p, false));
  // Signed over the header and ciphertext as they now stand, so both must be set before this and
  // left alone after it. The unsigned seed is encoded above, while the payload has no sender yet.
  p.sender = core::sign_sender(fuzz::sender_signing(), p.ratchet_header, p.ratchet_ciphertext);
  put("inner_payload", "seed-signed-padded", core::encode_padded_payload(p, true));

  // Control message bodies, as the inbox hands them over (after the prefix).
  put("control_message", "seed-typing", body_after_prefix(typing, messaging::kPrefixTyping.size()));
  put("control_message", "seed-receipt", body_after_prefix(receipt, messaging::kPrefixReceipt.size()));
  // The longest LEB128 length of 64 bits: nine ff bytes give 63 set bits and the last 01 sets the
  // top one, which makes 18446744073709551615 from ten bytes. No metadata follows it.
  put("control_message", "seed-long-length", *crypto::hex_decode("ffffffffffffffffff01"));
  put("file_manifest", "seed-file-body", body_after_prefix(file.plaintext, messaging::kPrefixFile.size()));
  const auto empty_file = messaging::build_file_message("empty", {}).value();
  put("file_manifest", "seed-empty-file-body", body_after_prefix(empty_file.plaintext, messaging::kPrefixFile.size()));
  put("file_manifest", "seed-manifest",
      messaging::write_manifest({"report.pdf", 12, "application/pdf", std::string(64, 'a')}));

  // The session stores of a conversation: the sender's, and the receiver's
  // after a late message left skipped keys.
  put("session_store", "seed-sender", store.to_json_text());
  core::SessionStore receiver;
  core::SessionStore sender;
  std::vector<core::Envelope> sent;
  // Four messages of one session. The receiver opens numbers 0 and 3 only, so it steps past 1 and
  // 2 and has to keep a key for each of them.
  for (int i = 0; i < 4; ++i) sent.push_back(sealed(sender, recipient(false), text));
  const auto view = fuzz::recipient_view();
  const auto spend = fuzz::recipient_spend();
  (void)core::session_open(receiver, sent[0], view.secret, spend);
  (void)core::session_open(receiver, sent[3], view.secret, spend);
  put("session_store", "seed-receiver-with-skipped-keys", receiver.to_json_text());
  put("session_store", "seed-empty", R"({"sessions":{}})");
  put("strict_json", "seed-sessions", receiver.to_json_text());
}

void records_and_texts() {
  messaging::IncomingMessage text;
  // The four bytes are one UTF-8 character, U+1F600, which JSON can escape only as a surrogate
  // pair.
  text.plaintext = "hi \xF0\x9F\x98\x80";
  text.timestamp = "12:00:01";
  text.sender_label = "alice";
  text.sig_ok = true;
  text.sender_pub_hex = std::string(64, 'b');
  text.msg_id = "0123456789abcdef";
  // Starts as a copy, so the plaintext, time, sender and id stay those of the text record; only
  // the fields set below differ.
  messaging::IncomingMessage file = text;
  file.direction = "outgoing";
  file.kind = "file";
  file.file_meta = messaging::FileMeta{"a.txt", 3, std::nullopt, std::string(64, 'c'), true};
  file.delivery_state = "delivered";
  put("message_record", "seed-history", messaging::write_pretty({text, file}));
  // Records as positional arrays, one of four values and one of six, where the history seed has
  // what write_pretty makes.
  put("message_record", "seed-array-records",
      R"([["plain","10:00:00","bob",false],["x","10:00:01","?12345678",true,null,"system"]])");
  put("message_record", "seed-empty", "[]");

  put("strict_json", "seed-history", messaging::write_compact({text, file}));
  put("strict_json", "seed-contacts",
      R"({"contacts":[{"label":"bob","address":"velmora:00:11","signing_pub":"ab"}]})");
  put("strict_json", "seed-relays", R"({"relays":["wss://relay.example","ws://127.0.0.1:7000"]})");
  // Holds the largest unsigned and the smallest signed 64-bit integer, a number only floating
  // point can hold, and an escaped surrogate pair.
  put("strict_json", "seed-numbers", R"([0,-1,18446744073709551615,-9223372036854775808,1.5e300,"\u00e4\ud83d\ude00"])");

  const auto kem = fuzz::recipient_mlkem_public();
  // View key first, then spend key, 64 hex digits each: the same order in which the address target
  // writes its canonical form.
  const std::string keys = crypto::hex_encode(fuzz::recipient_view().public_key) + ":" +
                           crypto::hex_encode(fuzz::recipient_spend().public_key);
  const std::string kem_b64 = crypto::base64url_encode(kem);
  put("address", "seed-v1", "velmora:" + keys);
  put("address", "seed-hybrid", "velmorax:" + keys + ":" + kem_b64);
  // Prefix and content disagree here: three parts stand behind the prefix used for two.
  put("address", "seed-hybrid-behind-v1-prefix", "velmora:" + keys + ":" + kem_b64);
  put("address", "seed-no-prefix", keys);
}

void mls_seeds() {
  // A group of two: Alice creates it and invites the fixed member; Bob's key
  // package comes from a member with a storage directory, as the program's.
  const auto alice_seed = crypto::ed25519_generate_seed();
  const auto alice_public = crypto::ed25519_public(alice_seed);
  mls::Credential alice_credential;
  alice_credential.identity = to_bytes("alice");
  auto group = mls::Group::create(crypto::os_random_bytes(16), alice_credential, alice_public, alice_seed.view(),
                                  mls::GroupConfig{}, 1'700'000'000).value();
  const auto invited = fuzz::invited_key_package();
  // The add stays pending until it is merged. The merge comes before the later messages are made,
  // so they belong to the epoch that the welcome lets the new member into.
  auto added = group.add_members({invited.key_package}, alice_seed.view()).value();
  (void)group.merge_pending_commit();
  const Bytes welcome = mls::to_wire(*added.welcome);
  put("mls_welcome", "seed-welcome", welcome);
  put("mls_message", "seed-welcome", welcome);
  put("mls_message", "seed-add-commit", mls::to_wire(added.commit));
  put("mls_message", "seed-application", mls::to_wire(group.encrypt(as_bytes("hello group"), alice_seed.view()).value()));
  put("mls_message", "seed-remove-self-proposal", mls::to_wire(group.propose_remove_self(alice_seed.view()).value()));
  // The same key package is written twice: bare here, and below inside an MlsMessage that names
  // its wire format.
  put("mls_message", "seed-key-package-raw", mls::to_wire(invited.key_package));
  mls::MlsMessage kp_message;
  kp_message.wire_format = mls::kWireKeyPackage;
  kp_message.key_package = invited.key_package;
  put("mls_message", "seed-key-package-message", mls::to_wire(kp_message));
  mls::TlsWriter tree;
  mls::encode_tree(tree, group.tree().nodes());
  put("mls_message", "seed-ratchet-tree", tree.bytes());

  // The state files of a member with a group and a published key package.
  const fs::path dir = fs::temp_directory_path() / ("halvorstine-seeds-" + crypto::hex_encode(crypto::os_random_bytes(6)));
  {
    // The files are read after both calls, so the seeds hold the group and the key package. The
    // inner block closes the streams and destroys the member before the folder is removed.
    auto member = core::VelmoraMlsMember::new_with_storage_dir("carol", dir).value();
    (void)member.create_group().value();
    (void)member.publish_key_package().value();
    std::ifstream state(dir / core::kMlsStateFile, std::ios::binary);
    put("mls_state", "seed-member-with-group",
        std::string(std::istreambuf_iterator<char>(state), std::istreambuf_iterator<char>()));
    std::ifstream meta(dir / core::kMlsMetaFile, std::ios::binary);
    const std::string meta_text(std::istreambuf_iterator<char>(meta), std::istreambuf_iterator<char>{});
    put("mls_meta", "seed-meta", meta_text);
    put("strict_json", "seed-mls-meta", meta_text);
  }
  fs::remove_all(dir);
  put("mls_meta", "seed-meta-without-group", R"({"identity_label":"dave","signing_pub_b64":"AAAA"})");

  // Wraps the real welcome made above; the address and the last field are only filler of 64 digits
  // each.
  groups::MlsWelcomeMetaV2 meta{"alice", "velmora:" + std::string(64, 'a') + ":" + std::string(64, 'b'),
                                std::string(64, 'c')};
  const Bytes wlc2 = groups::encode_welcome_v2(meta, welcome);
  put("welcome_meta", "seed-welcome-v2-body", body_after_prefix(wlc2, messaging::kPrefixMlsWelcomeV2.size()));
}

void update_seeds() {
  // The raw string keeps each \n as two characters, which JSON reads as an escape; a real line
  // break inside a JSON string would be invalid.
  put("update_manifest", "seed-offer",
      R"({"version":"0.2.0","notes":"Fixes.","url":"https://updates.example/halvorstine-0.2.0","signature":"untrusted comment: x\nRWQ=\n"})");
  put("update_manifest", "seed-same-version", R"({"version":"0.1.0","url":"u","signature":"s"})");
  // Notes are null here, absent in the seed above and a string in the first, so the three cover
  // each form of that member.
  put("update_manifest", "seed-null-notes", R"({"version":"1.0.0","notes":null,"url":"u","signature":"s"})");
}

// The three faults of hostile input, kept so that they stay fixed: one
// relay frame with 160,000 extra keys in its event (1.8 MB; quadratic
// before), a megabyte of "[" (124 MB of memory before), and a 2 MB commit
// of a million proposals by reference (a gigabyte before).
void reproducers() {
  core::SessionStore store;
  const auto envelope = sealed(store, recipient(false), as_bytes("many keys"));
  std::string keys;
  // Number 12 adds ,"k12":2 to the text. Each key is distinct, so a reader has to compare or store
  // them all, and the leading comma is what frame_of needs.
  for (int i = 0; i < 160'000; ++i) keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
  const std::string many = frame_of(envelope, keys);
  put("relay_frame", "repro-many-keys-frame", many);
  put("strict_json", "repro-many-keys-frame", many);

  // 1 << 20 is 1,048,576 brackets, none of them closed, so a reader that recurses or allocates per
  // level meets the full depth before the text ends.
  const std::string brackets(1 << 20, '[');
  put("strict_json", "repro-nested-brackets", brackets);
  put("relay_frame", "repro-nested-frame", R"(["EVENT","velmora-sub-1",)" + brackets);

  mls::MlsMessage m;
  m.wire_format = mls::kWirePublicMessage;
  auto& c = m.public_message.content;
  c.group_id = crypto::os_random_bytes(16);
  c.epoch = 1;
  c.sender = mls::Sender{mls::kSenderMember, 0};
  c.content_type = mls::kContentCommit;
  mls::ProposalOrRef by_reference;
  // 2 marks a reference in MLS. The reference itself stays empty, so an entry takes about two
  // bytes on the wire but a whole ProposalOrRef once decoded.
  by_reference.type = 2;
  c.commit.proposals.assign(1'000'000, by_reference);
  // Filler of the usual lengths, not computed from the content: the message is meant to be
  // decoded, and would not verify.
  m.public_message.auth.signature = Bytes(64, 1);
  m.public_message.auth.confirmation_tag = Bytes(32, 2);
  m.public_message.membership_tag = Bytes(32, 3);
  const Bytes commit = mls::to_wire(m);
  put("mls_message", "repro-commit-of-a-million-references", commit);
  put("mls_welcome", "repro-commit-of-a-million-references", commit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: halvorstine_fuzz_seeds <fuzz/corpus>\n";
    return 2;
  }
  // Has to come before the generators, which share nothing but this path; each makes its own
  // stores and groups, so their order does not matter.
  g_root = argv[1];
  envelopes_and_frames();
  records_and_texts();
  mls_seeds();
  update_seeds();
  reproducers();
  std::cout << "seeds written to " << g_root << "\n";
  return 0;
}
