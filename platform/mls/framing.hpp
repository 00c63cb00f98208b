#pragma once
// Message protection: signing framed content, the encrypted (private) and
// the signed (public) message forms, and the transcript hashes a commit
// moves forward.
#include "platform/mls/messages.hpp"
#include "platform/mls/secret_tree.hpp"

namespace halvorstine::mls {

// Signs content as sent in `wire_format` within the group context.
Bytes sign_framed_content(ByteView signature_seed, std::uint16_t wire_format, const FramedContent& content,
                          const GroupContext& context);
bool verify_framed_content(ByteView signature_key, const AuthenticatedContent& ac, const GroupContext& context);

Result<PrivateMessage> protect_private(const AuthenticatedContent& ac, ByteView sender_data_secret,
                                       SecretTree& secrets);
// Decrypts and parses; the signature is left to the caller, who knows the
// sender's key.
Result<AuthenticatedContent> unprotect_private(const PrivateMessage& pm, ByteView sender_data_secret,
                                               SecretTree& secrets);
// Whether the sender data opens with this secret: a message that another
// epoch (or another line of the same epoch) sealed does not.
bool sender_data_opens(const PrivateMessage& pm, ByteView sender_data_secret);

PublicMessage protect_public(const AuthenticatedContent& ac, ByteView membership_key, const GroupContext& context);
bool verify_membership_tag(const PublicMessage& pm, ByteView membership_key, const GroupContext& context);
AuthenticatedContent authenticated_content_of(const PublicMessage& pm);

// Confirmed transcript hash after `ac`, from the interim hash before it.
Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& ac);
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

Bytes proposal_ref(const AuthenticatedContent& ac);

}  // namespace halvorstine::mls
