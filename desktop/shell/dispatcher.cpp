/*
 * Maps command names from the page to the functions that carry them out, and turns each outcome
 * into one reply. A call is looked up in `kTable`, its arguments are read through `Args`, and the
 * kind of body in its row decides where it runs: on the calling thread, as a spawned task, or on
 * the history's worker thread. Errors and escaped exceptions become rejections. The handle and the
 * state are passed by reference into work that outlives the call, so both must live until that
 * work is done.
 */
#include "desktop/shell/dispatcher.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/commands.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/groups/membership.hpp"
#include "desktop/groups/wiring.hpp"
#include "desktop/messaging/commands.hpp"
#include "desktop/messaging/file_transfer.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/messaging/receipts.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/messaging/message_record.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/updater/update_commands.hpp"
#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "desktop/stores/wipe.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/serial_worker.hpp"

namespace halvorstine::shell {

namespace {

using json::Json;

// The arguments of one call: a JSON object (any other value holds no keys)
// or a raw byte body.
class Args {
 public:
  // Keeps only a view of the name and a pointer to the object, so both must outlive this reader.
  Args(std::string_view command, const Json* object) : command_(command), object_(object) {}

  Result<std::string> text(std::string_view key) const {
    auto v = value(key, false);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_string()) return fail(wrap(key, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
  }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    auto v = value(key, true);
    if (!v) return fail(std::move(v).error());
    // An absent key and an explicit null mean the same; any other value that is not a string is an
    // error, not "absent".
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return fail(wrap(key, invalid_type(**v, "a string")));
    return std::optional<std::string>((*v)->get<std::string>());
  }
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const {
    auto v = value(key, true);
    if (!v) return fail(std::move(v).error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::uint32_t>{};
    const Json& j = **v;
    if (!j.is_number_integer()) return fail(wrap(key, invalid_type(j, "u32")));
    // Only integers get here. One that does not fit, such as -1, ends in "invalid value: integer
    // `-1`, expected u32", while a text or a fraction has already been refused as an invalid type.
    if (auto n = json::exact_integer<std::uint32_t>(j)) return std::optional<std::uint32_t>(*n);
    return fail(wrap(key, "invalid value: " + describe(j) + ", expected u32"));
  }
  // One element that is not a string fails the whole list. The error names the key, not the
  // element's position.
  Result<std::vector<std::string>> text_list(std::string_view key) const {
    auto v = value(key, false);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_array()) return fail(wrap(key, invalid_type(**v, "a sequence")));
    std::vector<std::string> out;
    for (const auto& e : **v) {
      if (!e.is_string()) return fail(wrap(key, invalid_type(e, "a string")));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  Result<stores::PrivacyConfigDto> privacy(std::string_view key) const {
    auto v = value(key, false);
    if (!v) return fail(std::move(v).error());
    auto dto = stores::privacy_dto_from_json(**v);
    if (!dto) return fail(wrap(key, dto.error()));
    return *dto;
  }
  // The reader's own message is kept as the inner part of the argument error, as for `privacy`.
  Result<std::vector<messaging::IncomingMessage>> messages(std::string_view key) const {
    auto v = value(key, false);
    if (!v) return fail(std::move(v).error());
    auto list = messaging::read_incoming_messages(**v);
    if (!list) return fail(wrap(key, list.error()));
    return std::move(*list);
  }

  // Stands for a call with a raw body. Commands that take no arguments still run with it, because
  // only a lookup fails.
  static Args bytes(std::string_view command) {
    Args a(command, nullptr);
    a.bytes_ = true;
    return a;
  }

 private:
  // The value of a key; null for an absent optional one.
  Result<const Json*> value(std::string_view key, bool optional) const {
    // Comes before the check for optional keys, so asking for an optional argument fails for a
    // byte body too.
    if (bytes_) {
      return fail(wrap(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
    }
    // Stays null when the key is absent; the callers that passed `optional` must test for that
    // before they dereference.
    const Json* v = object_ ? json::find_member(*object_, key) : nullptr;
    if (v == nullptr && !optional)
      return fail(wrap(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    return v;
  }
  std::string wrap(std::string_view key, const std::string& inner) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + inner;
  }
  // How a wrong value is named in the reader's messages. Texts are not
  // quoted: an argument may carry a key file.
  static std::string describe(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Unsigned numbers are tested first, so that values above the signed 64-bit range are printed
    // as they are.
    if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    if (v.is_number_float()) return "floating point `" + json::dump_compact(v) + "`";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a sequence";
    return "a map";
  }
  static std::string invalid_type(const Json& v, const char* expected) {
    return "invalid type: " + describe(v) + ", expected " + expected;
  }

  std::string_view command_;
  const Json* object_;
  bool bytes_ = false;
};

// Takes one argument or returns its error from the enclosing body.
#define TAKE(var, expr)                                   \
  auto var##_taken = (expr);                              \
  if (!var##_taken) return fail(std::move(var##_taken).error()); \
  auto var = std::move(*var##_taken)

// A command without a result answers JSON null when it succeeds.
Result<Json> null_of(Result<void> r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}
Result<Json> text_of(Result<std::string> r) {
  if (!r) return fail(std::move(r).error());
  return Json(std::move(*r));
}

// What a body gets to work with. `args` views the name its creator holds, not the copy in `name`,
// so that text must live as long as the call.
struct Call {
  std::string name;
  Args args;
  AppHandle& app;
  AppState& state;
};

using SyncBody = Result<Json> (*)(Call&);
using AsyncBody = async::Task<Result<Json>> (*)(Call&);
// Bodies of the history commands: run on the history's thread; the answer
// is a JSON value or JSON text.
using Answer = std::variant<Json, JsonText>;
// Wraps the function so that a row states openly that its body belongs on the history's thread.
struct HistoryBody {
  Result<Answer> (*run)(Call&);
};

// The alternative held in `body` is the only record of how a command runs: `run`,
// `is_async_command` and `answers_later` all decide by it. Changing a row's kind therefore changes
// its thread and what those two report.
struct Row {
  const char* name;
  std::variant<SyncBody, AsyncBody, HistoryBody> body;
};

Result<Answer> answer_of(Result<void> r) {
  if (!r) return fail(r.error());
  return Answer(Json(nullptr));
}
// Passes the list on as finished JSON text with its cuts, so no JSON value is built from the
// history here.
Result<Answer> answer_of(Result<messaging::CompactList> list) {
  if (!list) return fail(std::move(list).error());
  return Answer(JsonText{std::move(list->text), std::move(list->cuts)});
}

// Searched from the top, and the first equal name wins, so a second row with the same name would
// never run. The keys given to `args` must match the page's spelling exactly, and they appear in
// the error texts.
const Row kTable[] = {
    // Identity and key file.
    {"generate_identity", +[](Call& c) { return stores::generate_identity(c.app); }},
    {"get_address", +[](Call& c) { return text_of(stores::get_address(c.app)); }},
    {"address_qr_svg", +[](Call& c) { return text_of(stores::address_qr_svg(c.app)); }},
    {"export_keyfile", +[](Call& c) { return text_of(stores::export_keyfile(c.app)); }},
    {"import_keyfile",
     +[](Call& c) -> Result<Json> {
       // `TAKE` returns from the body on a bad argument, so nothing after it has happened yet when
       // the call is rejected.
       TAKE(text, c.args.text("jsonText"));
       auto r = stores::import_keyfile(c.app, text);
       // Overwrites this body's copy of the key file's text, whether the import returned success
       // or an error. It must come after the import, which reads the text.
       if (!text.empty()) secure_wipe(text.data(), text.size());
       return null_of(std::move(r));
     }},
    // Contacts.
    {"list_contacts", +[](Call& c) { return stores::list_contacts(c.app); }},
    {"add_contact",
     +[](Call& c) -> Result<Json> {
       // Arguments are read in this order, so when several are wrong the first one is reported.
       TAKE(label, c.args.text("label"));
       TAKE(address, c.args.text("address"));
       return null_of(stores::add_contact(c.app, label, address));
     }},
    {"bind_last_unbound_sender",
     +[](Call& c) -> Result<Json> {
       TAKE(label, c.args.text("contactLabel"));
       return null_of(stores::bind_last_unbound_sender(c.app, c.state, label));
     }},
    // Audit log.
    {"read_audit_log",
     +[](Call& c) -> Result<Json> {
       // An absent limit goes on as an empty optional; this table sets no default of its own.
       TAKE(limit, c.args.optional_u32("limit"));
       auto entries = stores::read_audit_log(c.app, limit);
       if (!entries) return fail(std::move(entries).error());
       Json list = Json::array();
       for (const auto& e : *entries) list.push_back(e.to_json());
       return list;
     }},
    {"export_audit_log", +[](Call& c) { return text_of(stores::export_audit_log(c.app)); }},
    // Settings.
    {"set_my_label",
     +[](Call& c) -> Result<Json> {
       TAKE(label, c.args.text("label"));
       return null_of(stores::set_my_label(c.app, label));
     }},
    {"get_my_label", +[](Call& c) -> Result<Json> { return Json(stores::get_my_label(c.app)); }},
    {"list_relays",
     +[](Call& c) -> Result<Json> {
       Json list = Json::array();
       for (auto& url : stores::list_relays(c.app)) list.push_back(std::move(url));
       return list;
     }},
    {"set_relays",
     +[](Call& c) -> Result<Json> {
       TAKE(urls, c.args.text_list("urls"));
       return null_of(stores::set_relays(c.app, urls));
     }},
    {"get_privacy_config", +[](Call& c) -> Result<Json> { return stores::load_privacy_config(c.app).to_json(); }},
    {"set_privacy_config",
     +[](Call& c) -> Result<Json> {
       TAKE(cfg, c.args.privacy("cfg"));
       return null_of(stores::set_privacy_config(c.app, cfg));
     }},
    {"is_onboarded", +[](Call& c) -> Result<Json> { return Json(stores::is_onboarded(c.app)); }},
    {"mark_onboarded", +[](Call& c) { return null_of(stores::mark_onboarded(c.app)); }},
    {"wipe_all_data", +[](Call& c) { return null_of(stores::wipe_all_data(c.app)); }},
    {"check_for_updates",
     +[](Call& c) -> async::Task<Result<Json>> { co_return co_await check_for_updates_task(c.app); }},
    {"install_update", +[](Call& c) -> async::Task<Result<Json>> { co_return co_await install_update_task(c.app); }},
    {"get_app_version", +[](Call&) -> Result<Json> { return Json(std::string(config::kVersion)); }},
    // Messaging pipeline.
    {"start_listener",
     +[](Call& c) -> async::Task<Result<Json>> {
       // `TAKE` uses a plain `return`, which a coroutine may not contain, so the asynchronous
       // bodies spell out the same check with `co_return`.
       auto url = c.args.optional_text("relayUrl");
       if (!url) co_return fail(std::move(url).error());
       co_return text_of(co_await messaging::start_listener(c.app, std::move(*url)));
     }},
    {"restart_listener",
     +[](Call& c) -> async::Task<Result<Json>> { co_return text_of(co_await messaging::restart_listener(c.app)); }},
    {"get_connection_status", +[](Call& c) { return text_of(messaging::get_connection_status(c.app)); }},
    {"listener_relays",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto relays = co_await messaging::listener_relays(c.app);
       // Null tells the page that there is no list to show, which differs from an empty list.
       if (!relays) co_return Json(nullptr);
       Json list = Json::array();
       for (auto& url : *relays) list.push_back(std::move(url));
       co_return list;
     }},
    {"send_message",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto label = c.args.text("contactLabel");
       if (!label) co_return fail(std::move(label).error());
       auto body = c.args.text("body");
       if (!body) co_return fail(std::move(body).error());
       co_return text_of(co_await messaging::send_message(c.app, std::move(*label), std::move(*body)));
     }},
    {"typing_ping",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto label = c.args.text("contactLabel");
       if (!label) co_return fail(std::move(label).error());
       co_return null_of(co_await messaging::typing_ping(c.app, std::move(*label)));
     }},
    {"mark_read",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto id = c.args.text("msgId");
       if (!id) co_return fail(std::move(id).error());
       auto label = c.args.text("contactLabel");
       if (!label) co_return fail(std::move(label).error());
       co_return null_of(co_await messaging::mark_read(c.app, std::move(*id), std::move(*label)));
     }},
    {"search_messages",
     +[](Call& c) -> async::Task<Result<Json>> {
       // All three arguments are checked before the search starts. An absent `senderFilter` stays
       // an empty optional and so differs from an empty text.
       auto query = c.args.text("query");
       if (!query) co_return fail(std::move(query).error());
       auto sender = c.args.optional_text("senderFilter");
       if (!sender) co_return fail(std::move(sender).error());
       auto limit = c.args.optional_u32("limit");
       if (!limit) co_return fail(std::move(limit).error());
       co_return co_await messaging::search_messages(c.app, std::move(*query), std::move(*sender), *limit);
     }},
    {"load_history", HistoryBody{+[](Call& c) { return answer_of(messaging::load_history_text(c.app)); }}},
    {"save_history", HistoryBody{+[](Call& c) -> Result<Answer> {
       // This runs on the history's thread, so turning the page's records into messages does not
       // hold up the caller either.
       TAKE(messages, c.args.messages("messages"));
       return answer_of(messaging::save_history(c.app, c.state, messages));
     }}},
    {"send_file",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto label = c.args.text("contactLabel");
       if (!label) co_return fail(std::move(label).error());
       auto path = c.args.text("filePath");
       if (!path) co_return fail(std::move(path).error());
       co_return co_await messaging::send_file(c.app, std::move(*label), std::move(*path));
     }},
    {"open_downloads_folder", +[](Call& c) { return null_of(messaging::open_downloads_folder(c.app)); }},
    // Group messaging.
    {"mls_init",
     +[](Call& c) -> Result<Json> {
       TAKE(label, c.args.text("identityLabel"));
       return null_of(groups::mls_init(c.app, c.state, label));
     }},
    {"mls_status", +[](Call& c) { return groups::mls_status(c.state); }},
    {"mls_create_group", +[](Call& c) { return null_of(groups::mls_create_group(c.app, c.state)); }},
    {"mls_publish_key_package", +[](Call& c) { return text_of(groups::mls_publish_key_package(c.state)); }},
    {"mls_join_via_welcome",
     +[](Call& c) -> Result<Json> {
       TAKE(welcome, c.args.text("welcomeB64"));
       return null_of(groups::mls_join_via_welcome(c.app, c.state, welcome));
     }},
    {"mls_list_members", +[](Call& c) { return groups::mls_list_members(c.state); }},
    {"mls_decrypt",
     +[](Call& c) -> Result<Json> {
       TAKE(wire, c.args.text("wireB64"));
       return groups::mls_decrypt(c.app, c.state, wire);
     }},
    {"mls_add_member",
     +[](Call& c) -> async::Task<Result<Json>> {
       // The four arguments are all read before the group code is called, so a missing one cannot
       // leave a half-made change to the group. The way to send is handed in as the last argument,
       // as for the other group commands that send.
       auto kp = c.args.text("keyPackageB64");
       if (!kp) co_return fail(std::move(kp).error());
       auto label = c.args.text("memberLabel");
       if (!label) co_return fail(std::move(label).error());
       auto address = c.args.text("memberAddress");
       if (!address) co_return fail(std::move(address).error());
       auto key = c.args.text("memberSigningPubHex");
       if (!key) co_return fail(std::move(key).error());
       co_return null_of(co_await groups::mls_add_member(c.app, c.state, std::move(*kp), std::move(*label),
                                                         std::move(*address), std::move(*key),
                                                         groups::pipeline_send()));
     }},
    {"mls_remove_member",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto target = c.args.text("targetSigningPubHex");
       if (!target) co_return fail(std::move(target).error());
       co_return null_of(
           co_await groups::mls_remove_member(c.app, c.state, std::move(*target), groups::pipeline_send()));
     }},
    {"mls_leave_group",
     +[](Call& c) -> async::Task<Result<Json>> {
       co_return null_of(co_await groups::mls_leave_group(c.app, c.state, groups::pipeline_send()));
     }},
    {"mls_encrypt",
     +[](Call& c) -> async::Task<Result<Json>> {
       auto text = c.args.text("plaintext");
       if (!text) co_return fail(std::move(text).error());
       co_return null_of(co_await groups::mls_encrypt(c.app, c.state, std::move(*text), groups::pipeline_send()));
     }},
};

// Null for an unknown name. A row found here stays valid for the whole run, since the table is
// static.
const Row* find_row(std::string_view name) {
  for (const auto& row : kTable)
    if (name == row.name) return &row;
  return nullptr;
}

// Any exception that escapes a body becomes the call's rejection: the page
// always gets its one answer.
std::string failure_text(const std::exception_ptr& e) {
  // Rethrowing is the only way to get at the type behind the pointer. A standard exception adds
  // its `what()` text; anything else gets the bare phrase.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("internal error: ") + ex.what();
  } catch (...) {
    return "internal error";
  }
}

// The history commands run here, one after the other in the order of their
// calls: the work of a save (reading the records, writing tens of megabytes,
// flushing them to disk) leaves the window's main thread, and a later save
// is never overtaken by an earlier one.
SerialWorker& history_worker() {
  // Created on first use and never deleted, so no destructor runs at exit while a job may still be
  // using the worker.
  static SerialWorker* worker = new SerialWorker("history");  // lives as long as the process
  return *worker;
}

// Finished text goes through `answer_text`, so a reply that can take text gets it without a parse;
// a JSON value goes out directly.
void send(const Reply& reply, Result<Answer> result) {
  if (!result) {
    reply(fail(std::move(result).error()));
  } else if (auto* text = std::get_if<JsonText>(&*result)) {
    reply.answer_text(std::move(*text));
  } else {
    reply(std::move(std::get<Json>(*result)));
  }
}

// Runs a found row. `object` is empty for a byte body; a JSON null is still a present value. The
// result is true whenever the command exists, however it ends, because failures travel through
// `reply`.
bool run(const Row& row, std::string_view name, std::optional<Json> object, AppHandle& app, AppState& state,
         Reply reply) {
  if (auto* sync = std::get_if<SyncBody>(&row.body)) {
    Call call{std::string(name), object ? Args(name, &*object) : Args::bytes(name), app, state};
    // A `Result` has no empty state, so it starts as a failure that either the body's result or
    // the exception's text replaces.
    Result<Json> result = fail(std::string());
    try {
      result = (*sync)(call);
    } catch (...) {
      result = fail(failure_text(std::current_exception()));
    }
    // Called after the try block, so an exception thrown by the reply itself is not caught there
    // and answered a second time.
    reply(std::move(result));
    return true;
  }
  if (auto* history = std::get_if<HistoryBody>(&row.body)) {
    // The job owns the arguments (moved, not copied) and the reply.
    auto job = [body = history->run, name = std::string(name), object = std::move(object), &app, &state,
                reply]() mutable {
      // `args` points into the job's own captures, which live until the job has run; the caller's
      // name may be gone by then.
      Call call{name, object ? Args(name, &*object) : Args::bytes(name), app, state};
      Result<Answer> result = fail(std::string());
      try {
        result = body(call);
      } catch (...) {
        result = fail(failure_text(std::current_exception()));
      }
      send(reply, std::move(result));
    };
    // A refused job never runs, so the answer must be given here. That is why the job captured a
    // copy of `reply` and did not take it over.
    if (!history_worker().post(std::move(job))) reply(fail(std::string("the program is ending")));
    return true;
  }
  // The task owns everything it needs: the name and the arguments are
  // moved in, the handle and the state live as long as the application.
  AsyncBody body = std::get<AsyncBody>(row.body);
  auto owned = std::make_shared<std::optional<Json>>(std::move(object));
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  // The lambda captures nothing and takes everything as parameters, because those are kept in the
  // coroutine's frame. Captures would belong to the local `task` object, which is gone once `run`
  // returns, while the coroutine may still be suspended.
  auto task = [](AsyncBody body, std::string name, std::shared_ptr<std::optional<Json>> object, AppHandle& app,
                 AppState& state, std::shared_ptr<Reply> reply) -> async::Task<void> {
    // Lives in this frame across the `co_await`, so the reference the body holds stays valid
    // whenever the body resumes.
    Call call{name, *object ? Args(name, &**object) : Args::bytes(name), app, state};
    Result<Json> result = fail(std::string());
    try {
      result = co_await body(call);
    } catch (...) {
      result = fail(failure_text(std::current_exception()));
    }
    (*reply)(std::move(result));
  };
  std::string owned_name(name);
  // Exceptions from the body have already become its reply, so what can still reach the failure
  // handler is mainly an exception from the reply itself.
  async::spawn(task(body, owned_name, owned, app, state, shared_reply), async::log_failure("command " + owned_name));
  return true;
}

}  // namespace

// Errors always take the value path. Text goes to the text callback if there is one; otherwise it
// is parsed and delivered as a value, and the cuts are dropped. Either way exactly one callback is
// called.
void Reply::answer_text(Result<JsonText> answer) const {
  if (!answer) {
    value_(fail(std::move(answer).error()));
  } else if (text_) {
    text_(std::move(*answer));
  } else {
    // Text that does not parse becomes a rejection, so the caller still gets an answer.
    auto parsed = json::parse_strict(answer->text);
    if (parsed) value_(std::move(*parsed));
    else value_(fail("internal error: " + parsed.error()));
  }
}

// False means that no such command exists and that `reply` was not called, so the caller must
// answer itself. With true, the reply may have been given already or may follow later from another
// thread.
bool dispatch_command(std::string_view name, Json args, AppHandle& app, AppState& state, Reply reply) {
  const Row* row = find_row(name);
  if (row == nullptr) return false;
  return run(*row, name, std::optional<Json>(std::move(args)), app, state, std::move(reply));
}

// The content of the raw body is not handed on; the empty optional only marks the kind of call. A
// command that reads an argument is rejected at its first lookup.
bool dispatch_command(std::string_view name, RawBody, AppHandle& app, AppState& state, Reply reply) {
  const Row* row = find_row(name);
  if (row == nullptr) return false;
  return run(*row, name, std::nullopt, app, state, std::move(reply));
}

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// In table order.
std::vector<std::string> command_names() {
  std::vector<std::string> out;
  for (const auto& row : kTable) out.emplace_back(row.name);
  return out;
}

// True only for bodies that run as a task. "load_history" gives false here although its reply
// comes later, and an unknown name gives false as well.
bool is_async_command(std::string_view name) {
  const Row* row = find_row(name);
  return row != nullptr && std::holds_alternative<AsyncBody>(row->body);
}

// True for tasks and for history commands: "load_history" and "send_message" give true,
// "get_address" gives false. False for an unknown name, so it does not show that a command exists.
bool answers_later(std::string_view name) {
  const Row* row = find_row(name);
  return row != nullptr && !std::holds_alternative<SyncBody>(row->body);
}

// Closes the worker with the given limit and passes its answer on. If no history command has run
// yet, this call creates the worker first.
bool finish_history_commands(std::chrono::milliseconds limit) { return history_worker().close(limit); }

}  // namespace halvorstine::shell
