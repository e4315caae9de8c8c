// The API's records, conversions, result shaping and upload parsing, without a server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/object.h"
#include "projects/project_manager.h"
#include "web/api/json_util.h"
#include "web/api/multipart.h"
#include "web/api/project_json.h"
#include "web/api/rules_json.h"
#include "web/api/sync_json.h"

namespace quorvane::web::api {
namespace {

namespace bj = boost::json;
using namespace std::string_literals;

// Boost's writer keeps members in insertion order, so the expectations that go through this helper
// pin the order of the keys as well as their values.
std::string text(const bj::value& v) { return bj::serialize(v); }

// Both separators count, whatever the platform, and a trailing one is dropped before the last
// element is taken, so "docs\sub\" gives "sub". A path with nothing but a root has no such element
// and is shown as the root itself: "C:\" stays whole, and "//" shrinks to "/".
TEST(ApiPathsTest, LastStepShowsTheLastElement) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(C:\Data\report.pdf)", "report.pdf"},
      {R"(C:\)", R"(C:\)"},
      {"/srv/data/", "data"},
      {"/srv/data/a.txt", "a.txt"},
      {"/", "/"},
      {"//", "/"},
      {R"(\)", R"(\)"},
      {R"(\\host\share\dir\file.txt)", "file.txt"},
      {R"(\\host\share)", "share"},
      {R"(docs\sub\)", "sub"},
      {"plain.txt", "plain.txt"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LastStepPath(c.in), c.want) << c.in;
}

// One leading slash goes, and a single backslash directly behind it goes too, so "/\x" gives "x".
// A second slash is kept: "//x" gives "/x".
TEST(ApiPathsTest, ItemPathsLoseOneLeadingSeparator) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(\docs\a.txt)", R"(docs\a.txt)"},
      {"/docs/a.txt", "docs/a.txt"},
      {R"(/\x)", "x"},
      {"//x", "/x"},
      {"x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimItemPath(c.in), c.want) << c.in;
}

// Sets only the path and the type. The other members keep their defaults, which the tests below
// rely on when they expect zeros and an empty reason.
engine::SimulateFileItem simItem(std::string path, model::ProjectSyncFileType type) {
  engine::SimulateFileItem item;
  item.Path = std::move(path);
  item.Type = type;
  return item;
}

// Types come in a fixed order: modified, deleted, skipped, unmodified, then numbers that name no
// type. Within one type the raw bytes of the path decide, with no case folding or locale: "/B"
// (0x42) comes before "/a" (0x61), and "/é" (0xc3) comes last.
TEST(ApiResultsTest, SimulateResultsByTypeThenPathBytes) {
  using T = model::ProjectSyncFileType;
  const std::vector<engine::SimulateFileItem> stored = {
      simItem("/z", T::kUnmodified),      simItem("/b", T::kSkipped),  simItem("/a", T::kDeleted),
      simItem("/\xc3\xa9", T::kModified), simItem("/B", T::kModified), simItem("/a", T::kModified),
      simItem("/y", T::FromNumber(9)),
  };
  const engine::SimulateResults list(stored);
  std::vector<std::string> got;
  // The order comes back as positions into the list, so the items themselves need not be copied or
  // moved. Type 9 has an empty name, which is why its entry starts with a blank.
  for (std::uint32_t at : OrderSimulateResults(list)) {
    got.push_back(std::string(list[at].Type.String()) + " " + list[at].Path);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"modified /B", "modified /a", "modified /\xc3\xa9",
                                           "deleted /a", "skipped /b", "unmodified /z", " /y"}));
  EXPECT_EQ(list[0].Path, "/z");  // the stored list keeps its order
}

// Two groups are expected, each sorted by path: first what did not succeed (b, d, e), then what
// did (a, c). An item with no operation counts as not succeeded and has an empty result text, so
// "/e" lands in the first group.
TEST(ApiResultsTest, SyncResultsFailuresFirstWithTheirLines) {
  using R = model::SynchronizeOperationResult;
  auto item = [](std::string path, R op, std::string err = "") {
    engine::SynchronizeFileItem i;
    // Path and RelativePath differ on purpose: the expected "p" values lack "/origin", which shows
    // that the answer takes the relative path and trims its leading slash.
    i.Path = "/origin" + path;
    i.RelativePath = path;
    i.Operation = op;
    i.ErrorMessage = std::move(err);
    return i;
  };
  const std::vector<engine::SynchronizeFileItem> stored = {
      item("/c", R::kCopied),  item("/b", R::kCopyFailed, "disk full"),
      item("/a", R::kDeleted), item("/d", R::kDeleteFailed, "permission denied"),
      item("/e", R::kNone),
  };
  std::vector<std::string> got;
  for (const auto* i : OrderSyncResults(stored))
    got.push_back(JsonText(ToSynchronizeFileItemJson(*i)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"p":"b","r":"File copy failed: disk full","s":false})",
                     R"({"p":"d","r":"File delete failed: permission denied","s":false})",
                     R"({"p":"e","r":"","s":false})",
                     R"({"p":"a","r":"File deleted","s":true})",
                     R"({"p":"c","r":"File copied","s":true})",
                 }));
}

// Checks the text answers in two ways: against the same record serialised by JsonText, and against
// literal fragments. The first catches any difference between the two writers, the second catches
// a mistake they would share.
TEST(ApiResultsTest, ResultAnswersCarryOrderedItemsAndStats) {
  projects::ProjectSyncInfo info;
  info.Id = model::ProjectId(3);
  info.SyncId = model::ProjectSyncId(7);
  info.Status = model::ProjectSyncStatus::kDone;
  info.Failed = true;
  // A tab, quotes, a control byte, a backslash and a two-byte character each need their own
  // treatment when written, so a writer that escapes differently from JsonText fails the
  // comparison.
  info.ErrorMessage = "tab\there \"quoted\" \x01 \\ caf\xc3\xa9";
  engine::SimulateFileItem a = simItem(R"(/\docs\b.txt)", model::ProjectSyncFileType::kDeleted);
  engine::SimulateFileItem b = simItem("/docs/a.txt", model::ProjectSyncFileType::kModified);
  b.Reason = model::ProjectSyncFileReason::kTimeNewer;
  b.Difference = 12;
  b.Size = 100;
  b.SizeDifference = -4;
  b.Comparable = true;
  // Stored as deleted, then modified, the reverse of the order the answer must have. The expected
  // items below are therefore listed as b, a.
  info.SimulateResults = std::make_shared<const engine::SimulateResults>(
      std::vector<engine::SimulateFileItem>{a, b});
  // The full path goes in, but the answer shows only its last element, "a.txt".
  info.LastStep = projects::ProjectSyncStepInfo{model::SyncOperation::kCopy, "/docs/a.txt", 2, 5};

  // The answer is written as text; it must be exactly what the records give.
  ProjectSyncInfoJson expected = ToProjectSyncInfoJson(info);
  expected.items = std::vector<FileItemJson>{ToFileItemJson(b), ToFileItemJson(a)};
  std::string sim = SimulateResultsText(info);
  EXPECT_EQ(sim, JsonText(SimulateResponseJson{true, expected}));
  EXPECT_NE(
      sim.find(
          R"("items":[{"p":"docs/a.txt","t":"modified","r":"time-newer","d":12,"sz":100,"dsz":-4,"s":true,"dir":false,"c":true},)"
          R"({"p":"docs\\b.txt","t":"deleted","r":"","d":0,"sz":0,"dsz":0,"s":true,"dir":false,"c":false}])"),
      std::string::npos)
      << sim;
  EXPECT_NE(sim.find(R"("lastStep":{"op":"copy","path":"a.txt","index":2,"total":5})"),
            std::string::npos);
  // The simulate answer fills "items" and leaves "results" null. The sync answer does the
  // opposite, even though info still holds the simulate results.
  EXPECT_NE(sim.find(R"("results":null,"stats":null)"), std::string::npos);

  // A run with no synchronisation yet answers an empty list, not a broken one.
  EXPECT_NE(SyncResultsText(info).find(R"("items":null,"results":[],"stats":null)"),
            std::string::npos);

  engine::SynchronizeResult result;
  // Chosen just below three seconds: "timeSec" must be 2, because the milliseconds are cut down to
  // whole seconds and not rounded.
  result.Time = std::chrono::milliseconds(2999);
  result.Copied = 1;
  result.Errors = 2;
  result.Skipped = 3;
  result.Cancelled = true;
  engine::SynchronizeFileItem copied;
  copied.RelativePath = "/x";
  copied.Operation = model::SynchronizeOperationResult::kCopied;
  result.Items = {copied};
  // The record holds its own const copy of the result, so a change made to the local result after
  // this line would not reach the answer.
  info.SyncResult = std::make_shared<const engine::SynchronizeResult>(result);
  expected = ToProjectSyncInfoJson(info);
  expected.results = std::vector<SynchronizeFileItemJson>{ToSynchronizeFileItemJson(copied)};
  std::string sync = SyncResultsText(info);
  EXPECT_EQ(sync, JsonText(SyncResultsResponseJson{true, expected}));
  EXPECT_NE(
      sync.find(
          R"("stats":{"timeSec":2,"copied":1,"deleted":0,"errors":2,"skipped":3,"cancelled":true})"),
      std::string::npos);

  // With no record at all the answer is still a complete object, with "ok" false and "info" null.
  EXPECT_EQ(SimulateResultsText(std::nullopt), R"({"ok":false,"info":null})");
  EXPECT_EQ(SyncResultsText(std::nullopt), R"({"ok":false,"info":null})");
}

// Only "error" and "errorDetails" vanish when empty. Every other member stays in place, as an
// empty string or null, so a reader of the answer finds the same keys in each state.
TEST(ApiRunStatesTest, StatesOmitEmptyErrorsOnly) {
  model::ProjectId id(5);
  // A project without a run is reported as done and failed with empty times, and not as a missing
  // record.
  EXPECT_EQ(JsonText(NoRunState(id)),
            R"({"id":")" + id.HashId() +
                R"(","syncId":"","started":"","ended":"","status":"done","failed":true,)"
                R"("error":"The Sync process was cancelled","errorDetails":"Please try again",)"
                R"("lastStep":null,"items":null,"results":null,"stats":null})");
  // The last argument is the offset from UTC in seconds. The civil fields are local to it, so 3600
  // gives 09:15:02+01:00 and not 10:15:02.
  util::Time now = *util::Time::FromCivil({2023, 3, 1, 9, 15, 2}, 0, 3600);
  // A refused run starts and ends at the same moment, so the one time passed in appears in both
  // members.
  EXPECT_EQ(
      JsonText(RefusedState(id, now)),
      R"({"id":")" + id.HashId() +
          R"(","syncId":"","started":"2023-03-01T09:15:02+01:00","ended":"2023-03-01T09:15:02+01:00",)"
          R"("status":"simulated","failed":true,"error":"There was an active Sync process",)"
          R"("errorDetails":"Please try again","lastStep":null,"items":null,"results":null,"stats":null})");

  // Ended is left unset and must come out as an empty string. The sync id is written as plain
  // decimal text, "12", while the project id goes through HashId.
  projects::ProjectSyncInfo running;
  running.Id = id;
  running.SyncId = model::ProjectSyncId(12);
  running.Started = now;
  running.Status = model::ProjectSyncStatus::kSimulating;
  EXPECT_EQ(
      JsonText(CurrentState(id, running)),
      R"({"id":")" + id.HashId() +
          R"(","syncId":"12","started":"2023-03-01T09:15:02+01:00","ended":"","status":"simulating",)"
          R"("failed":false,"lastStep":null,"items":null,"results":null,"stats":null})");
}

TEST(ApiEventsTest, RulesOmittedWhenEmpty) {
  EXPECT_EQ(text(bj::value_from(EventUpdateResponseJson{"rules", {}})), R"({"event":"rules"})");
  EXPECT_EQ(text(bj::value_from(EventUpdateResponseJson{"rules", {{"ab", "Logs"}}})),
            R"({"event":"rules","rules":[{"id":"ab","name":"Logs"}]})");
  // The save error is independent of the rules: it appears here although the list is empty, and it
  // is absent above where it is not set.
  EXPECT_EQ(text(bj::value_from(EventUpdateResponseJson{"rules", {}, "disk full"})),
            R"({"event":"rules","saveError":"disk full"})");
}

// The whole text is compared, so adding, renaming or moving a member in the answer fails here.
// Unset values still appear: an empty "lastSync", port 0 and "disk":"local" for the origin.
TEST(ApiProjectJsonTest, AnswerHidesPasswordsAndKeepsKeyOrder) {
  model::Project p;
  p.Id = model::ProjectId(1);
  p.Name = "Photos";
  p.Modified = *util::Time::FromCivil({2023, 3, 1, 9, 15, 2}, 0, 0);
  p.Origin.Id = model::ServerId(2);
  p.Origin.Protocol = model::Protocol::kSftp;
  p.Origin.Hostname = "nas";
  p.Origin.Port = 22;
  p.Origin.User = "bob";
  // A stored password is replaced by the placeholder, while the target, which has none, gives an
  // empty "pwd". The answer thus tells whether a password exists without giving it away.
  p.Origin.Password = "secret";
  p.Origin.Directory = "/photos";
  p.Target.Id = model::ServerId(3);
  p.Target.Protocol = model::Protocol::kLocal;
  p.Target.DiskType = model::DiskType::kUsb;
  p.Target.Directory = "/media/usb";
  p.Settings.FileChangeDetection = model::FileChangeDetect::kSize;
  p.Rules = {model::RuleId(4)};
  std::string got = text(bj::value_from(ToProjectJson(p)));
  EXPECT_EQ(
      got,
      R"({"id":")" + p.Id.HashId() +
          R"(","name":"Photos","notes":"",)"
          R"("modified":"2023-03-01T09:15:02Z","lastSync":"",)"
          R"("origin":{"id":")" +
          p.Origin.Id.HashId() + R"(","proto":"sftp","host":"nas","port":22,"user":"bob","pwd":")" +
          std::string(projects::kPwdPlaceholder) +
          R"(","dir":"/photos","disk":"local"},)"
          R"("target":{"id":")" +
          p.Target.Id.HashId() +
          R"(","proto":"local","host":"","port":0,"user":"","pwd":"","dir":"/media/usb","disk":"usb"},)"
          R"("settings":{"changeDetect":"size","deleteOrphaned":false},)"
          R"("ruleIds":[")" +
          model::RuleId(4).HashId() + R"("]})");
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

// Decoding only checks the shape of the request and keeps the texts; the conversion gives them
// meaning. What it cannot read becomes a neutral value and not an error: "tmp-123" gives no id,
// "smb" gives no protocol, and the rule ids "bogus" and "" are dropped. The unknown member "extra"
// is ignored.
TEST(ApiProjectJsonTest, RequestConversion) {
  std::string body = R"({"id":"tmp-123","name":"N","origin":{"proto":"ftp","port":"2121",)"
                     R"("pwd":"p","dir":"/x","id":")" +
                     model::ServerId(9).HashId() +
                     R"("},"target":{"proto":"smb","port":"70000"},)"
                     R"("settings":{"changeDetect":"always","deleteOrphaned":true},)"
                     R"("ruleIds":[")" +
                     model::RuleId(4).HashId() + R"(","bogus",""],"extra":1})";
  auto decoded = DecodeUpdateProjectJson(bj::parse(body));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  model::Project p = FromUpdateProjectJson(*decoded);
  EXPECT_TRUE(p.Id.IsNone());
  EXPECT_EQ(p.Origin.Id, model::ServerId(9));
  EXPECT_EQ(p.Origin.Protocol, model::Protocol::kFtp);
  EXPECT_EQ(p.Origin.Port, 2121u);
  EXPECT_EQ(p.Origin.Password, "p");
  EXPECT_EQ(p.Target.Protocol, model::Protocol::kNone);
  EXPECT_EQ(p.Target.Port, 70000u);  // the project manager refuses it
  EXPECT_EQ(p.Settings.FileChangeDetection, model::FileChangeDetect::kAlways);
  EXPECT_TRUE(p.Settings.DeleteTargetOrphanedFiles);
  EXPECT_EQ(p.Rules, std::vector<model::RuleId>{model::RuleId(4)});

  // The request form leaves out empty members.
  EXPECT_EQ(text(bj::value_from(decoded->target)), R"({"proto":"smb","port":"70000"})");
  UpdateServerJson local;
  local.proto = "local";
  local.dir = "/d";
  EXPECT_EQ(text(bj::value_from(local)),
            R"({"proto":"local","dir":"/d"})");
}

// The whole text must be decimal digits that fit in 32 bits, otherwise the result is 0, the same
// as for empty text. 4294967295 is the largest value that fits and one more gives 0. Signs, blanks
// and trailing letters are refused, and the usual port limit of 65535 is not applied at this
// stage.
TEST(ApiProjectJsonTest, PortTextParsing) {
  const struct {
    std::string in;
    std::uint32_t want;
  } cases[] = {{"22", 22},        {"", 0},   {"4294967295", 4294967295u},
               {"4294967296", 0}, {"-1", 0}, {"+1", 0},
               {" 21", 0},        {"21x", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
}

// Nested members are named by their dotted path, such as "origin.port". That case also shows that
// a port must be sent as text: the number 22 is a type error. A body that is no object has no
// field to name, so the message speaks of the request record.
TEST(ApiProjectJsonTest, DecodingErrorsNameTheField) {
  const struct {
    std::string body, field;
  } cases[] = {
      {R"({"name":5})", "field name of type"},
      {R"({"origin":{"port":22}})", "field origin.port of type"},
      {R"({"settings":{"deleteOrphaned":"yes"}})", "field settings.deleteOrphaned of type"},
      {R"({"ruleIds":"a"})", "field ruleIds of type"},
      {R"({"target":[]})", "field target of type"},
      {R"([1])", "request record"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeUpdateProjectJson(bj::parse(c.body));
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_NE(decoded.error().Message().find(c.field), std::string::npos)
        << decoded.error().Message();
  }
  // Nulls keep the defaults.
  EXPECT_TRUE(DecodeUpdateProjectJson(bj::parse(R"({"name":null,"origin":null})")).ok());
}

// The items keep the order of the request. A list of the wrong kind, or one item with a member of
// the wrong type, fails the whole request and not just that item.
TEST(ApiSynchronizeRequestTest, Decoding) {
  auto ok = DecodeSynchronizeRequestJson(
      bj::parse(R"({"id":"x","items":[{"p":"a.txt","t":"unmodified"},{"p":"b","t":"deleted"}]})"));
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->items.size(), 2u);
  EXPECT_EQ(ok->items[1].p, "b");
  EXPECT_FALSE(DecodeSynchronizeRequestJson(bj::parse(R"({"items":{}})")).ok());
  EXPECT_FALSE(DecodeSynchronizeRequestJson(bj::parse(R"({"items":[{"p":1}]})")).ok());
}

// --- uploads ----------------------------------------------------------------------------------

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(ApiJsonEscapeTest, PlainAsBoostJsonHtmlAsTheDataFile) {
  // Three kinds of broken UTF-8: a byte that can never occur, a lead byte without its
  // continuation, and an encoded surrogate. The first two give one replacement each. The surrogate
  // gives three, one for each of its bytes.
  const std::string bad = "bad \xff \xc3 \xed\xa0\x80 end";
  // The s suffix on the control text matters: without it the string would end at the embedded zero
  // byte and the characters after it would go untested.
  const std::string texts[] = {"plain",
                               "quote \" backslash \\ slash /",
                               "controls \b\f\n\r\t \x01 \x1f \x7f \0 nul"s,
                               "<b>&amp;</b>",
                               "\xc3\x84pfel \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
                               bad};
  for (const std::string& t : texts) {
    std::string plain;
    json::AppendEscaped(plain, t, json::Escape::Plain);
    // boost::json passes bytes that are not UTF-8 through; answers must stay valid UTF-8.
    if (t == bad) {
      EXPECT_EQ(plain, "\"bad \\ufffd \\ufffd \\ufffd\\ufffd\\ufffd end\"");
    } else {
      EXPECT_EQ(plain, bj::serialize(bj::string(t))) << t;
    }
    // The data file's writer is the reference for the other mode.
    config::MutableObject o = config::NewObject();
    o.SetStr("k", t);
    std::string html = "{\"k\":";
    // AppendEscaped appends the quotes and the text to what is already there, so the object's
    // opening can be written first and the closing brace added for the comparison.
    json::AppendEscaped(html, t, json::Escape::Html);
    EXPECT_EQ(html + "}", o.MarshalJSON()) << t;
  }
}

// Each answer must match, byte for byte, the record's ToObject form as MarshalJSON writes it,
// placed inside a small envelope. A member added to ToObject but not to the JSON record, or the
// other way round, therefore fails here.
TEST(ApiRulesJsonTest, AnswersAreWhatTheDataFileFormGave) {
  rules::Rule rule;
  rule.Id = model::RuleId(7);
  // Angle brackets, an ampersand, quotes and U+2028 make the escaping mode visible; a plain name
  // would pass with either mode.
  rule.Name = "<Logs> & \"more\" \xc3\x84 \xe2\x80\xa8";
  rule.Type = "any";
  rule.Created = util::Time::FromUnix(1700000000, 123000000, 3600);
  rule.Conditions = {{"name", "endsWith", ".log", 0, ""},
                     {"size", "greaterThan", "", 5, "mb"},
                     {"folder", "is", "a\\b\t", 0, ""}};
  rules::Rule fresh;  // no id, no time, no conditions
  fresh.Name = "x";
  rules::Permission perm;
  perm.Id = model::PermissionId(3);
  perm.Extension = "log";
  perm.FilePermissions = 0644;

  auto object = [](const auto& record) {
    config::MutableObject o = config::NewObject();
    record.ToObject(o);
    return o.MarshalJSON();
  };
  EXPECT_EQ(RuleAnswer(ToRuleJson(rule)), "{\"rule\":" + object(rule) + "}");
  EXPECT_EQ(RulesAnswer({ToRuleJson(rule), ToRuleJson(fresh)}),
            "{\"rules\":[" + object(rule) + "," + object(fresh) + "]}");
  EXPECT_EQ(SavedPermissionAnswer(ToPermissionJson(perm), {ToPermissionJson(perm)}),
            "{\"ok\":true,\"permission\":" + object(perm) + ",\"permissions\":[" + object(perm) +
                "]}");
  // With no rule the member is left out altogether, and is not written as null.
  EXPECT_EQ(RuleAnswer(std::nullopt), "{}");
  EXPECT_EQ(RefusalAnswer("project name duplicated", "name"),
            R"({"error":"project name duplicated","field":"name","ok":false})");
}

// Unlike the project requests, wrongly typed values do not fail here. Numbers and booleans given
// for text become their text, fractions are cut (5.9 gives 5), and a condition without a field or
// one that is no object is skipped, so two of the four remain.
TEST(ApiRulesJsonTest, RequestsAreReadLenientlyAndKeptAsTyped) {
  auto decode = [](const char* body) {
    // The body must be a JSON object, since as_object() throws for any other kind; leniency begins
    // with the members.
    return FromRuleJson(DecodeRuleJson(bj::parse(body).as_object()));
  };
  // A name that looks like a time stays exactly as typed.
  rules::Rule r = decode(
      R"({"n":"2023-03-01T09:15:00.100Z","t":"all","cr":"2023-03-01T09:15:00+01:00","c":[
          {"f":"size","op":"lessThan","vi":5.9,"u":"kb"},{"op":"is","vs":"no field"},
          {"f":"name","op":"is","vs":12},"not a condition"]})");
  EXPECT_EQ(r.Name, "2023-03-01T09:15:00.100Z");
  EXPECT_EQ(r.Created.Rfc3339(), "2023-03-01T09:15:00+01:00");
  ASSERT_EQ(r.Conditions.size(), 2u);
  EXPECT_EQ(r.Conditions[0].ValueInt, 5);
  EXPECT_EQ(r.Conditions[1].ValueString, "12");

  // Each member has the wrong kind: a numeric id gives no id, an unreadable time gives the zero
  // time, and a single object in place of the condition list gives no conditions.
  rules::Rule odd = decode(R"({"id":5,"n":true,"cr":"yesterday","c":{"f":"name"}})");
  EXPECT_TRUE(odd.Id.IsNone());
  EXPECT_EQ(odd.Name, "true");
  EXPECT_TRUE(odd.Created.IsZero());
  EXPECT_TRUE(odd.Conditions.empty());

  rules::Permission p =
      FromPermissionJson(DecodePermissionJson(bj::parse(R"({"ext":".log","perm":"-rw-r-----"})")
                                                  .as_object()));
  // After the leading type character, each group of three letters makes one octal digit: "rw-" is
  // 6, "r--" is 4 and "---" is 0.
  EXPECT_EQ(p.FilePermissions, 0640u);
}

TEST(MultipartTest, ReadsFieldsAndFiles) {
  // The data holds a line that begins like the delimiter but goes on with other characters, so it
  // must be kept as data. It also holds a zero byte, so the length comes from sizeof, less one for
  // the terminator.
  static const char kBinary[] = "line1\r\n--XyZnot-a-boundary\r\n\0\xff";
  const std::string binary(kBinary, sizeof(kBinary) - 1);
  // Text before the first delimiter and after the closing one is dropped, blanks after a boundary
  // are allowed, and header names match in any case. The line break before a delimiter belongs to
  // the delimiter, so the note is "hello" without it.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=\"data\"; filename=\"a \\\"b\\\".dat\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      binary + "\r\n--XyZ--\r\nepilogue";
  auto parts = ParseMultipartForm(kType, body);
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[0].data, "hello");
  const FormPart* file = FormFile(*parts, "data");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->filename, "a \"b\".dat");
  EXPECT_EQ(file->contentType, "application/octet-stream");
  EXPECT_EQ(file->data, binary);
  EXPECT_EQ(FormFile(*parts, "note"), nullptr);  // a plain field is no upload
}

// The quotes let the boundary hold a blank and a colon. Here the body starts directly with the
// delimiter and ends without a line break, and the part is present with empty data, since its only
// line break belongs to the closing delimiter.
TEST(MultipartTest, QuotedBoundaryAndEmptyParts) {
  auto parts = ParseMultipartForm(
      R"(Multipart/Form-Data; charset=utf-8; boundary="a b:c")",
      "--a b:c\r\nContent-Disposition: form-data; name=data; filename=x\r\n\r\n\r\n--a b:c--");
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].data, "");
}

TEST(MultipartTest, RefusesMalformedInput) {
  // A well-formed part, reused so that the cases built on it can fail only because of the content
  // type or the delimiters around it.
  const std::string part = "Content-Disposition: form-data; name=\"data\"; filename=\"f\"\r\n\r\nx";
  const struct {
    std::string contentType, body;
  } cases[] = {
      {"application/json", "--XyZ\r\n" + part + "\r\n--XyZ--"},
      {"multipart/form-data", "--XyZ\r\n" + part + "\r\n--XyZ--"},
      {"multipart/form-data; boundary=", "--\r\n" + part + "\r\n----"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"multipart/form-data; boundary=\"XyZ", "--XyZ\r\n" + part + "\r\n--XyZ--"},
      {kType, ""},
      {kType, "--XyZ\r\n" + part},                // no closing delimiter
      {kType, "--XyZ\r\n" + part + "\r\n--XyZ"},  // cut after the boundary
      {kType, "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"data\r\n\r\nx\r\n--XyZ--"},
      {kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; name=\"b\"\r\n\r\nx\r\n--XyZ--"},
      {kType, "--XyZ\r\n" + std::string(20000, 'h') + ": v\r\n\r\nx\r\n--XyZ--"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"d\"\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseMultipartForm(c.contentType, c.body).ok()) << c.contentType << "\n"
                                                                 << c.body.substr(0, 200);
  }
  // Each of the 70 parts is valid and the form is closed properly, so only their number can be the
  // reason for refusing it.
  std::string many;
  for (int i = 0; i < 70; ++i)
    many += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  EXPECT_FALSE(ParseMultipartForm(kType, many + "--XyZ--").ok());
}

}  // namespace
}  // namespace quorvane::web::api
