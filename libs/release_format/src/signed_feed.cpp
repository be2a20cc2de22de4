/*
 * Seals a release feed statement into a signed JSON envelope, and opens such an envelope again.
 * Both directions sign or check the same encoding of payload type and payload bytes, so a change
 * to it on one side alone would make feeds unreadable. Opening goes from the outside in: the
 * envelope's shape, the signatures, the statement, then its expiry, and the statement's JSON is
 * not parsed until a signature has matched. Nothing is kept between calls; the caller brings the
 * key, the time and the crypto provider.
 */
#include "kestrova/release_format/signed_feed.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

#include "kestrova/release_format/digest_and_signature.hpp"
#include "kestrova/release_format/hex.hpp"
#include "kestrova/release_format/json_document.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::string_view PAYLOAD_TYPE_MEMBER = "payloadType";
constexpr std::string_view PAYLOAD_MEMBER = "payload";
constexpr std::string_view SIGNATURES_MEMBER = "signatures";
constexpr std::string_view UPDATE_MEMBER = "update";
constexpr std::string_view EXPIRES_MEMBER = "expires";
constexpr std::string_view SEQUENCE_MEMBER = "sequence";
constexpr std::string_view TIME_FORM = "YYYY-MM-DDTHH:MM:SSZ";
// Each entry costs a base64 decode and an Ed25519 check, which anyone can make us pay for without
// a key: a feed with more entries than a publisher rotating keys would ever give is refused
// before any of them is looked at.
constexpr std::size_t MAX_SIGNATURES = 16;
// The envelope is read from anyone, before any signature is checked. Nothing in it is nested more
// than three levels (the signatures, an entry, its members), and no array or object needs more
// than the signatures' entries: past those, a 1 MiB feed is read in milliseconds, and still
// refused for the entry one past the most.
constexpr JsonLimits ENVELOPE_LIMITS{.max_depth = 8, .max_kept_elements = MAX_SIGNATURES + 1};

// The first member of `object` that is given twice. Members of names the reader does not know are
// skipped whatever their values, so that a later publisher may add members that copies without
// them do not read.
std::expected<void, Error> check_members(const JsonDocument& document, const nlohmann::json& object,
                                         std::string_view what) {
  // The views point into the document's own list of keys, which outlives this set. That list still
  // holds a repeated name, while the parsed object has just one member for it.
  std::set<std::string_view> seen;
  for (const std::string& key : document.keys_of(object)) {
    if (!seen.insert(key).second) {
      return fail(fmt::format("Invalid {}: duplicate field `{}`", what, text::remote_text(key)));
    }
  }
  return {};
}

// Gives nullptr both for an absent member and for one that is not a string; a caller that must
// tell them apart looks for the member first. The pointer leads into `object` and lasts no longer
// than it does.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// The `count` decimal digits at `text[at]` as a number; -1 when one of them is not a digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // There is no bounds check here: the caller makes sure that at + count lies within the text, as
  // parse_utc_time does by checking the length first.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Each part is preceded by its length in bytes, so that no bytes can move between type and payload
// and still give the same message. Type "a/b" with payload "hi" becomes "DSSEv1 3 a/b 2 hi". The
// payload is appended raw and may hold any byte, zero included.
std::string pre_authentication_encoding(std::string_view payload_type, std::span<const std::byte> payload) {
  std::string encoded = fmt::format("DSSEv1 {} {} {} ", payload_type.size(), payload_type, payload.size());
  encoded.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return encoded;
}

std::expected<std::chrono::sys_seconds, Error> parse_utc_time(std::string_view text) {
  const auto refused = [text] {
    return fail(fmt::format("`{}` is not a time of the form {}: \"{}\"", EXPIRES_MEMBER, TIME_FORM,
                            text::remote_text(text)));
  };
  // The length comes first because the indexes after it, and the digit positions further down,
  // rely on there being exactly 20 characters.
  if (text.size() != TIME_FORM.size() || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return refused();
  }
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // A -1 from digits_at may already have gone into `date`, so the negative parts are refused
  // before date.ok() is asked. That call then catches what the ranges can't, such as 2023-02-29. A
  // leap second, written as 60, is refused.
  if (year < 0 || month < 0 || day < 0 || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return refused();
  }
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::string format_utc_time(std::chrono::sys_seconds time) {
  // Rounding down, not toward zero, keeps the time of day from being negative before 1970: one
  // second before the epoch gives 1969-12-31T23:59:59Z.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// Reads the statement without looking at any signature or at the current time; open_signed_feed
// does both around this call. Members with unknown names are ignored, but a name given twice is
// refused even if unknown.
std::expected<FeedStatement, Error> parse_feed_statement(std::string_view json_text) {
  const auto document = read_json(json_text);
  if (!document) {
    return fail(fmt::format("Invalid release feed statement: {}", text::remote_text(document.error())));
  }
  const nlohmann::json& root = document->root;
  if (!root.is_object()) {
    return fail(fmt::format("Invalid release feed statement: {}, expected an object", describe_json_value(root)));
  }
  constexpr std::string_view MEMBERS[] = {UPDATE_MEMBER, EXPIRES_MEMBER};
  if (auto members = check_members(*document, root, "release feed statement"); !members) {
    return std::unexpected(std::move(members.error()));
  }
  // `update` has to be present even when there is nothing to offer: null says so openly, while a
  // missing member is an error.
  for (const std::string_view key : MEMBERS) {
    if (!root.contains(key)) {
      return fail(fmt::format("Invalid release feed statement: missing field `{}`", key));
    }
  }
  const std::string* expires_text = string_member(root, EXPIRES_MEMBER);
  if (expires_text == nullptr) {
    return fail(fmt::format("Invalid release feed statement: `{}` is {}, expected a string", EXPIRES_MEMBER,
                            describe_json_value(root.at(EXPIRES_MEMBER))));
  }
  const auto expires = parse_utc_time(*expires_text);
  if (!expires) {
    return fail("Invalid release feed statement: " + expires.error().message);
  }
  FeedStatement statement{.expires = *expires};
  // The sequence may be left out, and the statement then keeps its default. The JSON reader marks
  // just whole numbers from 0 to 2^64 - 1 as unsigned, so -1, 1.0 and anything larger are refused.
  if (const auto sequence = root.find(SEQUENCE_MEMBER); sequence != root.end()) {
    if (!sequence->is_number_unsigned()) {
      return fail(fmt::format("Invalid release feed statement: `{}` is {}, expected a non-negative integer",
                              SEQUENCE_MEMBER, describe_json_value(*sequence)));
    }
    statement.sequence = sequence->get<std::uint64_t>();
  }
  const nlohmann::json& update = root.at(UPDATE_MEMBER);
  if (!update.is_null()) {
    auto record = read_update_metadata(*document, update);
    if (!record) {
      return fail(fmt::format("Invalid update record in release feed: {}", record.error().message));
    }
    statement.update = std::move(*record);
  }
  return statement;
}

// The record's JSON is inserted as it stands, not quoted as a string. The other two values need no
// escaping: one is a formatted time, the other a number. An error from writing the record is
// passed on.
std::expected<std::string, Error> feed_statement_json(const FeedStatement& statement) {
  std::string update = "null";
  if (statement.update) {
    auto record = update_metadata_json(*statement.update);
    if (!record) {
      return std::unexpected(std::move(record.error()));
    }
    update = std::move(*record);
  }
  return fmt::format("{{\"update\": {}, \"expires\": \"{}\", \"sequence\": {}}}", update,
                     format_utc_time(statement.expires), statement.sequence);
}

// Returns the statement if at least one signature matches the given key and the expiry lies after
// `now`. The cheap checks of shape and payload type run before the provider is asked for crypto.
std::expected<FeedStatement, Error> open_signed_feed(std::string_view envelope_text, std::string_view public_key_hex,
                                                     std::chrono::sys_seconds now, const CryptoProvider& provider) {
  const auto document = read_json(envelope_text, ENVELOPE_LIMITS);
  if (!document) {
    return fail(fmt::format("Invalid release feed: {}", text::remote_text(document.error())));
  }
  const nlohmann::json& root = document->root;
  if (!root.is_object()) {
    return fail(fmt::format("Invalid release feed: {}, expected an object", describe_json_value(root)));
  }
  const auto signatures = root.find(SIGNATURES_MEMBER);
  // An older, unsigned feed (a bare `update` member) ends here too, with the reason that matters.
  if (signatures == root.end() || !signatures->is_array() || signatures->empty()) {
    return fail("release feed is not signed");
  }
  if (signatures->size() > MAX_SIGNATURES) {
    return fail("release feed has too many signatures");
  }
  if (auto members = check_members(*document, root, "release feed"); !members) {
    return std::unexpected(std::move(members.error()));
  }
  const std::string* payload_type = string_member(root, PAYLOAD_TYPE_MEMBER);
  const std::string* payload_text = string_member(root, PAYLOAD_MEMBER);
  if (payload_type == nullptr || payload_text == nullptr) {
    return fail(fmt::format("Invalid release feed: `{}` and `{}` must be strings", PAYLOAD_TYPE_MEMBER,
                            PAYLOAD_MEMBER));
  }
  if (*payload_type != FEED_PAYLOAD_TYPE) {
    return fail(fmt::format("release feed has payload type \"{}\", expected \"{}\"", text::remote_text(*payload_type),
                            FEED_PAYLOAD_TYPE));
  }
  const auto crypto = provider();
  if (!crypto) {
    return std::unexpected(crypto.error());
  }
  const auto payload = (*crypto)->base64_decode(*payload_text);
  if (!payload) {
    return fail("release feed payload is not valid base64");
  }
  // The signed message holds the decoded payload, not its base64 text, just as seal_feed builds
  // it.
  const std::string message = pre_authentication_encoding(*payload_type, *payload);
  std::optional<Error> last_refusal;
  bool verified = false;
  // One matching signature is enough, so that a feed can carry entries for several keys. An entry
  // that fails to decode or verify is passed over and its error kept as the cause to report, but
  // one without a `sig` string ends the reading as soon as it is reached.
  for (const nlohmann::json& entry : *signatures) {
    const std::string* sig_text = entry.is_object() ? string_member(entry, "sig") : nullptr;
    if (sig_text == nullptr) {
      return fail("Invalid release feed: a signature entry has no `sig` string");
    }
    const auto sig = (*crypto)->base64_decode(*sig_text);
    if (!sig) {
      last_refusal = make_error("the signature is not valid base64");
      continue;
    }
    // The verifier takes the signature as hex while the envelope carries base64, hence the
    // conversion.
    const auto checked = verify_update_signature(
        provider, public_key_hex, bytes_of(message),
        to_hex(std::span(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size())));
    if (checked) {
      verified = true;
      break;
    }
    last_refusal = checked.error();
  }
  if (!verified) {
    return last_refusal ? fail("release feed signature is not valid", std::move(*last_refusal))
                        : fail("release feed signature is not valid");
  }
  // The statement is read from the same decoded bytes that the signature covered, so what was
  // verified is what gets used.
  auto statement = parse_feed_statement(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!statement) {
    return statement;
  }
  // The expiry can be judged just now, since it sits inside the payload and means nothing until
  // the signature has matched.
  if (auto fresh = check_feed_expiry(*statement, now); !fresh) {
    return std::unexpected(std::move(fresh.error()));
  }
  return statement;
}

// The expiry moment itself counts as expired: a feed that expires at 12:00:00 is accepted at
// 11:59:59 and refused at 12:00:00.
std::expected<void, Error> check_feed_expiry(const FeedStatement& statement, std::chrono::sys_seconds now) {
  if (statement.expires <= now) {
    return fail("release feed expired at " + format_utc_time(statement.expires));
  }
  return {};
}

// Wraps the statement text byte for byte, without parsing it, so a malformed one is not noticed
// until the feed is opened. The provider is asked first, so that the signer isn't called when
// there is no crypto to encode the result.
std::expected<std::string, Error> seal_feed(std::string_view statement_json, const FeedSigner& sign,
                                            const CryptoProvider& provider) {
  const auto crypto = provider();
  if (!crypto) {
    return std::unexpected(crypto.error());
  }
  const auto payload = bytes_of(statement_json);
  const std::string message = pre_authentication_encoding(FEED_PAYLOAD_TYPE, payload);
  const auto signature = sign(bytes_of(message));
  if (!signature) {
    return std::unexpected(signature.error());
  }
  // The ordered kind of JSON writes members in the order they are added here, where the plain one
  // would sort them by name.
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope[std::string(PAYLOAD_TYPE_MEMBER)] = FEED_PAYLOAD_TYPE;
  envelope[std::string(PAYLOAD_MEMBER)] = (*crypto)->base64_encode(payload);
  // The braces make an array of one object with two members. open_signed_feed reads nothing but
  // `sig` from an entry and tries it against the key it was given.
  envelope[std::string(SIGNATURES_MEMBER)] =
      nlohmann::ordered_json::array({{{"keyid", ""}, {"sig", (*crypto)->base64_encode(*signature)}}});
  return envelope.dump();
}

}  // namespace kestrova::self_update
