/*
 * Serves an account's pages. answer() is the way in: it turns away other methods and oversized
 * forms, lets /signin through without a session, resolves the session cookie into a Visitor,
 * checks the token of a POST and then picks the handler. Handlers take the account from the
 * session, not from the request, and build Html that shell() and pageAnswer() wrap into an answer.
 * A POST that succeeds ends in a 303, so reloading the next page does not send the form again. The
 * sign-in throttle is shared between requests and is used under throttleMu_.
 */
#include "server/history.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "server/html.h"

namespace quorvane::server {

namespace {

using SysTime = std::chrono::system_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kShortDigest = 12;

// ---- text on its way into a page ----------------------------------------------------

// A query value: every byte but the unreserved ones and "/" percent-encoded.
std::string queryEscape(std::string_view s) { return percentEncode(s, "/"); }

// Relies on the fixed width of the ISO form: characters 0 to 9 are the date and 11 to 18 the time,
// so the sample below shows as "2025-06-03 18:04:11 UTC".
Html whenText(SysTime t) {
  std::string iso = isoTime(t);  // 2025-06-03T18:04:11Z
  return htmlf("<time datetime=\"{}\">{} {} UTC</time>", iso, iso.substr(0, 10), iso.substr(11, 8));
}

std::string sizeText(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one before the 2
    // (six left) and one before the 5 (three left), giving 1,234,567. The test on i keeps 123 from
    // becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out + (n == 1 ? " byte" : " bytes");
}

// The cell shows the short form; the whole digest stays in the title attribute, where hovering
// reveals it.
Html digestText(std::string_view sha) {
  return htmlf("<code title=\"{}\">{}</code>", sha, sha.substr(0, kShortDigest));
}

// The result already has its "?", so a caller adds further arguments with "&", as restore() does.
std::string saveURL(std::string_view path) { return "/history/save?path=" + queryEscape(path); }

// "gba" and "Zelda.srm" for "gba/Zelda.srm"; a file at the top has no system.
std::pair<std::string, std::string> systemAndName(const std::string& path) {
  // Only the first slash splits: "gba/rpg/Zelda.srm" gives "gba" and "rpg/Zelda.srm". The name may
  // therefore still hold slashes, which download() strips.
  auto slash = path.find('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// ---- answers ----------------------------------------------------------------------------

Html style() {
  return Html::literal(
    "body{font-family:sans-serif;max-width:60em;margin:1.5em auto;padding:0 1em;color:#222}"
    "nav{display:flex;gap:1.2em;align-items:center;border-bottom:1px solid #ccc;padding-bottom:.6em}"
    "nav form{margin-left:auto}table{border-collapse:collapse;width:100%;margin:.5em 0 1.5em}"
    "th,td{text-align:left;padding:.3em .6em;border-bottom:1px solid #eee;vertical-align:top}"
    "td form{margin:0}.notice{background:#eef7ee;padding:.6em}.alert{background:#fbeaea;padding:.6em}"
    "label{display:block;margin:.8em 0}input[type=text],input[type=password]{font-size:1.1em;width:100%}"
    "code{font-size:1.05em}");
}

// Pages must never be cached (they show an account's data) nor framed, and may run no
// script: what a name smuggles in stays text even if an escape were missed.
Answer pageAnswer(int status, const Html& page) {
  Answer a = html(status, page);
  a.headers.emplace_back("Cache-Control", "no-store");
  // With everything denied by default, the inline style block and forms posting to this same
  // server are what the pages still need, so those two are allowed. A page that gains an image or
  // a script needs a change here too.
  a.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                         "frame-ancestors 'none'; base-uri 'none'");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Page addresses carry save paths in their query; other sites get no referrer and so do not see
  // them.
  a.headers.emplace_back("Referrer-Policy", "same-origin");
  return a;
}

Html hiddenToken(std::string_view token) {
  return htmlf("<input type=\"hidden\" name=\"csrf\" value=\"{}\">", token);
}

// A whole page; signed in, with the navigation and the sign-out button.
Html shell(std::string_view title, const Session* session, const Html& body) {
  // Stays empty without a session, so the sign-in page has no links or sign-out button.
  Html nav;
  if (session != nullptr) {
    nav = htmlf(
        "<nav><a href=\"/history\">Saves</a><a href=\"/devices\">Devices</a><span>Account {}</span>"
        "<form method=\"post\" action=\"/signout\">{}<button type=\"submit\">Sign out</button></form></nav>\n",
        session->account, hiddenToken(session->csrfToken));
  }
  // The stylesheet goes in as an argument because its braces would be read as placeholders inside
  // the format string. {0} is used twice, for the title and the heading, and is escaped in both.
  return htmlf(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0} · Quorvane</title><style>{1}</style></head>\n<body>{2}<h1>{0}</h1>\n{3}\n</body></html>\n",
      title, style(), nav, body);
}

// Title and text are escaped on the way in, so callers may join paths or ids from the request into
// them. A null session leaves out the navigation.
Answer message(int status, std::string_view title, const Session* session, std::string_view text) {
  return pageAnswer(status, shell(title, session, htmlf("<p class=\"alert\" role=\"alert\">{}</p>\n"
                                                        "<p><a href=\"/history\">Back to the saves</a></p>",
                                                        text)));
}

// A 303 makes the browser fetch the target with GET even after a POST.
Answer seeOther(std::string location) {
  // The body is built first, since the next line moves the location away.
  Answer a = text(303, "see " + location);
  a.headers.emplace_back("Location", std::move(location));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

// A query argument, decoded; empty when absent or badly encoded.
std::string argument(const Request& r, const char* name) {
  // A missing argument and a malformed one both come out as "", so callers cannot tell them apart.
  return percentDecode(r.queryArgument(name).value_or(""), true).value_or("");
}

// The token must equal the one in the visitor's sign-in cookie, or the next post is refused. The
// account name is filled in again after a failed attempt; the password never is.
Html signInForm(std::string_view token, std::string_view account, std::string_view alert) {
  Html body;
  if (!alert.empty()) body += htmlf("<p class=\"alert\" role=\"alert\">{}</p>\n", alert);
  body += htmlf(
      "<p>Sign in with the account's name and password (the ones the <a href=\"/link\">link page</a> asks for) "
      "to see every version of your saves and your devices.</p>\n"
      "<form method=\"post\" action=\"/signin\">{}\n"
      "<label>Account <input type=\"text\" name=\"account\" value=\"{}\" autocomplete=\"username\" required></label>\n"
      "<label>Password <input type=\"password\" name=\"password\" autocomplete=\"current-password\" required></label>\n"
      "<p><button type=\"submit\">Sign in</button></p>\n</form>",
      hiddenToken(token), account);
  return shell("Sign in", nullptr, body);
}

}  // namespace

// The slash in the prefixes keeps a path like "/historyx" out, while unknown pages below
// "/history/" are taken and get their refusal from answer().
bool AccountPages::handles(std::string_view path) {
  return path == "/signin" || path == "/signout" || path == "/history" || path.starts_with("/history/") ||
         path == "/devices" || path.starts_with("/devices/");
}

// Browsers accept a __Host- cookie only if it is Secure, has Path=/ and names no domain, which is
// how cookie() writes it. Over plain HTTP it would be dropped, hence the second name.
std::string AccountPages::sessionCookieName() const { return secure_ ? "__Host-quorvane-session" : "quorvane-session"; }
std::string AccountPages::signInCookieName() const { return secure_ ? "__Host-quorvane-signin" : "quorvane-signin"; }

// Without Max-Age a cookie lasts as long as the browser session. Removing one sends the same name
// and path with Max-Age=0, since a different path would leave the old cookie in place. The value
// is written as it is, so it must not contain a semicolon.
std::string AccountPages::cookie(std::string_view name, std::string_view value, bool remove) const {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}{}", name, value, secure_ ? "; Secure" : "",
                     remove ? "; Max-Age=0" : "");
}

// No cookie and an id that sessions_ does not find give the same empty result, so callers treat
// both as signed out. The Visitor holds the session by value for the rest of the request.
std::optional<AccountPages::Visitor> AccountPages::visitor(const Request& r) {
  auto id = r.cookie(sessionCookieName().c_str());
  if (!id) return std::nullopt;
  auto session = sessions_.find(*id, SteadyClock::now());
  if (!session) return std::nullopt;
  return Visitor{*id, std::move(*session)};
}

Answer AccountPages::answer(const Request& r) {
  const std::string& path = r.rawPath;
  const bool get = r.method == "GET" || r.method == "HEAD";
  const bool post = r.method == "POST";
  if (!get && !post) return text(405, "use GET or POST");
  // Must come before any form is read: the server drops what exceeds its limit, so the body at
  // hand is incomplete.
  if (post && r.bodyTooLarge) return message(413, "Too large", nullptr, "The form was too large. Nothing was changed.");
  // Handled ahead of the session check, because a visitor signing in has no session yet; signIn()
  // checks a token of its own.
  if (path == "/signin") return get ? signInPage(r) : signIn(r);

  auto v = visitor(r);
  if (!v) {
    // A page can simply be asked for again after signing in, but a form's content would be lost in
    // a redirect, so a POST is told plainly that nothing happened.
    if (get) return seeOther("/signin");
    return message(403, "Signed out", nullptr, "You are not signed in (or the session ended). Nothing was changed.");
  }
  if (post) {
    // Each form of a page carries the session's token; another site's form cannot know
    // it, so a request that lacks it was not made by these pages.
    auto fields = r.form();
    // Done once here for every POST below, so signOut(), restore() and turnOff() do not check the
    // token themselves. A new form must include hiddenToken() or it ends here.
    if (!sameSecret(fields["csrf"], v->session.csrfToken)) {
      return message(403, "Form refused", &v->session,
                     "The form did not come from this session's pages (it may be out of date). Nothing was changed.");
    }
    if (path == "/signout") return signOut(r, *v);
    if (path == "/history/restore") return restore(r, *v);
    if (path == "/devices/turn-off") return turnOff(r, *v);
    // Reached by a POST to any other path, whether or not a page exists there.
    return text(405, "use GET");
  }
  if (path == "/history") return savesPage(*v);
  if (path == "/history/save") return savePage(r, *v);
  if (path == "/history/download") return download(r, *v);
  if (path == "/devices") return devicesPage(r, *v);
  return message(404, "Not found", &v->session, "There is no such page.");
}

// ---- signing in and out ------------------------------------------------------------------

Answer AccountPages::signInPage(const Request& r) {
  if (visitor(r)) return seeOther("/history");
  // The form's token doubles as a cookie of its own: a sign-in posted from another
  // site lacks the cookie and changes nothing.
  std::string token = randomHex(16);
  Answer a = pageAnswer(200, signInForm(token, "", ""));
  // Each visit to the form replaces the cookie, so of two forms open in two tabs only the later
  // one matches. Posting the earlier one gets a 403 with a fresh form.
  a.headers.emplace_back("Set-Cookie", cookie(signInCookieName(), token, false));
  return a;
}

Answer AccountPages::signIn(const Request& r) {
  auto fields = r.form();
  const std::string account = fields["account"];
  auto token = r.cookie(signInCookieName().c_str());
  // An empty cookie is refused by itself, because a form without the field also yields an empty
  // string and the two would compare equal.
  if (!token || token->empty() || !sameSecret(fields["csrf"], *token)) {
    // The fresh token has to go into both the form and the cookie, or the retry would fail the
    // same way.
    std::string fresh = randomHex(16);
    Answer a = pageAnswer(403, signInForm(fresh, account,
                                          "The sign-in form was out of date or came from elsewhere. Please try again."));
    a.headers.emplace_back("Set-Cookie", cookie(signInCookieName(), fresh, false));
    return a;
  }

  // As on /link: failures slow down the address they come from and the account they
  // aim at, and while either has to wait no password is checked.
  const std::string byAddress = "address " + r.clientAddress;
  // The prefixes keep the two kinds of key apart in one throttle, so an account named like an
  // address does not share its count.
  const std::string byAccount = "account " + account;
  {
    // One lock covers both the check and the counting below. If it were released in between, two
    // requests could each see no wait and both go on.
    std::lock_guard lock(throttleMu_);
    auto now = SteadyClock::now();
    // Whichever of the two has longer to wait decides.
    auto wait = std::max(throttle_.waitLeft(byAddress, now), throttle_.waitLeft(byAccount, now));
    if (wait.count() > 0) {
      // Rounded up, so that nobody is told to come back too early: 1200 ms left becomes 2 seconds.
      auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
      Answer a = pageAnswer(429, signInForm(*token, account,
                                            fmt::format("Too many failed attempts. Try again in {} seconds.", seconds)));
      a.headers.emplace_back("Retry-After", std::to_string(seconds));
      return a;
    }
    // Counted as failed until the password proves right, so that attempts made at the
    // same moment cannot all slip in before the first failure is recorded.
    throttle_.failed(byAddress, now);
    throttle_.failed(byAccount, now);
  }
  // Runs without the lock, so one password check does not hold up other sign-ins at the throttle.
  // The outer result says whether the check could be made, the inner one whether the password was
  // right.
  auto allowed = accounts_.passwordAccepted(account, fields["password"]);
  if (!allowed) return text(500, allowed.error().message());
  // The failures counted above stay in place here. The cookie was not touched, so the same token
  // still fits, and the text does not say which of the two entries was wrong.
  if (!*allowed) return pageAnswer(403, signInForm(*token, account, "The account or the password is wrong."));
  {
    // The password proved right, so the failures noted in advance are taken back for both keys.
    std::lock_guard lock(throttleMu_);
    throttle_.forget(byAddress);
    throttle_.forget(byAccount);
  }
  Answer a = seeOther("/history");
  // The session begins only now, after the password check, and its id reaches the browser in this
  // cookie alone. Headers are a list of pairs, so two Set-Cookie entries can stand side by side.
  a.headers.emplace_back("Set-Cookie", cookie(sessionCookieName(), sessions_.begin(account, SteadyClock::now()), false));
  a.headers.emplace_back("Set-Cookie", cookie(signInCookieName(), "", true));
  return a;
}

Answer AccountPages::signOut(const Request&, const Visitor& v) {
  // Ended on the server as well, since removing the cookie only asks the browser to forget the id.
  sessions_.end(v.sessionId);
  Answer a = seeOther("/signin");
  a.headers.emplace_back("Set-Cookie", cookie(sessionCookieName(), "", true));
  return a;
}

// ---- saves and versions --------------------------------------------------------------------

std::map<std::string, DeviceRecord> AccountPages::devicesOf(const std::string& account, Status& read) {
  // Records are copied out, so the map stays usable after the read callback returns. Callers must
  // look at `read` before the map: an empty map alone does not tell a failed read from an account
  // without devices.
  std::map<std::string, DeviceRecord> out;
  read = accounts_.read([&](const Accounts& a) {
    for (const auto& [keyHash, d] : a.devices) {
      if (d.account == account) out[deviceIdOf(keyHash)] = d;
    }
  });
  return out;
}

Answer AccountPages::savesPage(const Visitor& v) {
  // Has to outlive bySystem, which keeps pointers to the version lists in here instead of copying
  // them.
  const auto files = store_.allFiles(v.session.account);
  std::map<std::string, std::vector<std::pair<std::string, const std::vector<Version>*>>> bySystem;
  for (const auto& [path, versions] : files) {
    auto [system, name] = systemAndName(path);
    bySystem[system].emplace_back(path, &versions);
  }
  Html body;
  if (files.empty()) body += "<p>No save was stored in this account yet.</p>\n";
  for (const auto& [system, saves] : bySystem) {
    body += htmlf("<h2>{}</h2>\n<table><thead><tr><th>Save</th><th>Current version</th><th>Size</th>"
                        "<th>Versions</th></tr></thead><tbody>\n",
                  system.empty() ? "Other saves" : system);
    for (const auto& [path, versions] : saves) {
      // Versions are kept oldest first, so the last one is current. back() needs a list that is
      // not empty.
      const Version& current = versions->back();
      body += htmlf("<tr><td><a href=\"{}\">{}</a></td><td>{}</td><td>{}</td><td>{}</td></tr>\n", saveURL(path),
                    systemAndName(path).second, whenText(current.modified), sizeText(current.size), versions->size());
    }
    body += "</tbody></table>\n";
  }
  return pageAnswer(200, shell("Saves", &v.session, body));
}

Answer AccountPages::savePage(const Request& r, const Visitor& v) {
  const std::string path = argument(r, "path");
  // Looked up under the session's account, so a path in the address selects only among that
  // account's saves.
  const auto versions = store_.versions(v.session.account, path);
  if (versions.empty()) {
    return message(404, "No such save", &v.session, "This account has no save " + path + ".");
  }
  Status read;
  const auto devices = devicesOf(v.session.account, read);
  if (!read) return text(500, read.error().message());
  // The restored flag is tested first, so a restored version is labelled as such whatever device
  // it names. A device id that is not among the account's devices is shown as the id itself.
  auto sender = [&](const Version& version) -> std::string {
    if (version.restored) return "restored on this page";
    if (version.device.empty()) return "unknown";
    auto it = devices.find(version.device);
    return it == devices.end() ? "unknown device " + version.device : it->second.name;
  };

  Html body;
  // Set by the redirect from restore(). It is compared with two known words and never printed, so
  // any other value shows no notice.
  auto done = argument(r, "done");
  if (done == "restored") {
    body += "<p class=\"notice\" role=\"status\">That version is now the current one. Each device fetches it at its "
            "next sync, unless its own copy changed meanwhile (then it keeps both).</p>\n";
  } else if (done == "current") {
    body += "<p class=\"notice\" role=\"status\">That version is the current one already. Nothing was changed.</p>\n";
  }
  const Version& current = versions.back();
  body +=
      "<p><a href=\"/history\">All saves</a></p>\n<h2>Versions, newest first</h2>\n<table><thead><tr><th>Stored</th>"
      "<th>Size</th><th>From</th><th>Digest</th><th></th><th></th></tr></thead><tbody>\n";
  // Walks backwards to show the newest first; the first row is thus the current version and gets a
  // label in place of the restore form.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    const bool isCurrent = it == versions.rbegin();
    Html action = isCurrent ? Html::literal("<strong>current version</strong>")
                            : htmlf("<form method=\"post\" action=\"/history/restore\">{}"
                                    "<input type=\"hidden\" name=\"path\" value=\"{}\">"
                                    "<input type=\"hidden\" name=\"version\" value=\"{}\">"
                                    "<button type=\"submit\">Make this the current version</button></form>",
                                    hiddenToken(v.session.csrfToken), path, it->sha256);
    // The link is passed as text, so its "&" is written as "&amp;" in the attribute and the
    // browser reads it back as "&". The action is Html already and goes in unescaped.
    body += htmlf("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td><a href=\"{}\" download>Download</a></td>"
                  "<td>{}</td></tr>\n",
                  whenText(it->modified), sizeText(it->size), sender(*it), digestText(it->sha256),
                  "/history/download?path=" + queryEscape(path) + "&version=" + it->sha256, action);
  }
  body += "</tbody></table>\n";

  // What each device last had of this save, as far as the service saw: its last
  // upload of it or the last version it downloaded, whichever came later. Times are
  // whole seconds; in a tie the download counts, since a pass downloads a save only
  // after the listing that showed it current, and never uploads it in the same pass.
  std::map<std::string, DeviceActivity::Download> uploads;  // the journal's order decides among them
  for (const Version& version : versions) {
    // Versions come oldest first, so a later upload by the same device overwrites the earlier one,
    // even if both carry the same second.
    if (!version.device.empty()) uploads[version.device] = DeviceActivity::Download{version.sha256, version.modified};
  }
  std::map<std::string, DeviceActivity::Download> latest = activity_.downloadsOf(v.session.account, path);
  for (const auto& [device, upload] : uploads) {
    auto seen = latest.find(device);
    // An upload at 18:04:12 replaces a download at 18:04:11; with both at 18:04:11 the download
    // stays.
    if (seen == latest.end() || upload.at > seen->second.at) latest[device] = upload;
  }
  body += "<h2>Devices</h2>\n<p>The version each device last uploaded or downloaded, as the service saw it.</p>\n"
          "<table><thead><tr><th>Device</th><th>Last synced version</th><th>When</th><th></th></tr></thead><tbody>\n";
  // Rows follow the account's devices, so an id found only in the version history gets no row
  // here.
  for (const auto& [id, d] : devices) {
    auto seen = latest.find(id);
    if (seen == latest.end()) {
      body += htmlf("<tr><td>{}</td><td colspan=\"3\">never synced this save</td></tr>\n", d.name);
      continue;
    }
    // Compared by digest, not by time: a device whose last copy has the same content as the
    // current version counts as up to date.
    body += htmlf("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", d.name, digestText(seen->second.sha256),
                  whenText(seen->second.at),
                  seen->second.sha256 == current.sha256 ? "has the current version" : "has an older version");
  }
  body += "</tbody></table>\n";
  auto [system, name] = systemAndName(path);
  return pageAnswer(200, shell(system.empty() ? name : system + " / " + name, &v.session, body));
}

Answer AccountPages::download(const Request& r, const Visitor& v) {
  const std::string path = argument(r, "path");
  const std::string sha = argument(r, "version");
  const auto versions = store_.versions(v.session.account, path);
  // openBlob() below takes the digest alone, without an account. Finding it among this account's
  // versions of the save is what ties the content to the visitor, so the order matters.
  auto it = std::find_if(versions.begin(), versions.end(), [&](const Version& x) { return x.sha256 == sha; });
  if (it == versions.end()) {
    return message(404, "No such version", &v.session, "This account's save " + path + " has no version " + sha + ".");
  }
  auto fd = store_.openBlob(sha);
  if (!fd) return message(500, "Content missing", &v.session, fd.error().message());
  // The file name as the save had it; the plain form keeps printable ASCII only, the
  // extended form carries the exact UTF-8 name.
  std::string name = systemAndName(path).second;
  // Keeps what follows the last slash: "rpg/Zelda.srm" becomes "Zelda.srm".
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  std::string plain;
  // Works byte by byte, so a two-byte letter becomes two underscores: "Pokémon.sav" turns into
  // "Pok__mon.sav". Quotes and backslashes are replaced too, as they would end or alter the quoted
  // value.
  for (char c : name) plain += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '_';
  Answer a;
  a.contentType = "application/octet-stream";
  // The answer owns the descriptor from here on and closes it when it goes away.
  a.file = std::move(*fd);
  a.fileSize = static_cast<uint64_t>(it->size);
  a.headers.emplace_back("Content-Disposition",
                         fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, queryEscape(name)));
  a.headers.emplace_back("ETag", "\"" + sha + "\"");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer AccountPages::restore(const Request& r, const Visitor& v) {
  auto fields = r.form();
  const std::string path = fields["path"], sha = fields["version"];
  const auto versions = store_.versions(v.session.account, path);
  // Checked before the store is asked, so an unknown version gets a 404 and only a failing restore
  // gets the 500 below.
  const bool known = std::any_of(versions.begin(), versions.end(), [&](const Version& x) { return x.sha256 == sha; });
  if (!known) {
    return message(404, "No such version", &v.session,
                   "That version is not in the history of " + path + " in this account. Nothing was changed.");
  }
  auto restored = store_.restore(v.session.account, path, sha);
  if (!restored) {
    return message(500, "Not restored", &v.session, "Nothing was changed: " + restored.error().message());
  }
  // When nothing was added, the chosen version was the current one already, and the page says so.
  return seeOther(saveURL(path) + (restored->added ? "&done=restored" : "&done=current"));
}

// ---- devices ----------------------------------------------------------------------------------

Answer AccountPages::devicesPage(const Request& r, const Visitor& v) {
  Status read;
  const auto devices = devicesOf(v.session.account, read);
  if (!read) return text(500, read.error().message());
  // The last contact: a store request since the service started, else the device's
  // last upload or download on record.
  std::map<std::string, SysTime> last = activity_.lastDownloads(v.session.account);
  for (const auto& [path, versions] : store_.allFiles(v.session.account)) {
    for (const Version& version : versions) {
      // The index creates a missing entry at the clock's epoch, so a device's first version counts
      // as later and fills it.
      if (!version.device.empty() && version.modified > last[version.device]) last[version.device] = version.modified;
    }
  }
  Html body;
  if (argument(r, "done") == "off") {
    body += "<p class=\"notice\" role=\"status\">The device is turned off. Its next request is refused and it "
            "shows that it was turned off.</p>\n";
  }
  if (devices.empty()) body += "<p>No device is linked to this account yet. <a href=\"/link\">Link one</a>.</p>\n";
  body += "<table><thead><tr><th>Device</th><th>Id</th><th>Last contact</th><th>State</th><th></th></tr></thead>"
          "<tbody>\n";
  for (const auto& [id, d] : devices) {
    // The epoch stands for "no contact known" and is shown as "never" below.
    SysTime contact = last.contains(id) ? last[id] : SysTime{};
    // The later of the live contact and the recorded time wins.
    if (auto c = activity_.lastContact(id); c && *c > contact) contact = *c;
    // A device that is turned off gets an empty cell: the page offers no way to turn it on again.
    Html action = d.turnedOff ? Html()
                              : htmlf("<form method=\"post\" action=\"/devices/turn-off\">{}<input type=\"hidden\" "
                                      "name=\"device\" value=\"{}\"><button type=\"submit\">Turn off</button></form>",
                                      hiddenToken(v.session.csrfToken), id);
    body += htmlf("<tr><td>{}</td><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td></tr>\n", d.name, id,
                  contact == SysTime{} ? Html::literal("never") : whenText(contact), d.turnedOff ? "turned off" : "on",
                  action);
  }
  body += "</tbody></table>\n";
  return pageAnswer(200, shell("Devices", &v.session, body));
}

Answer AccountPages::turnOff(const Request& r, const Visitor& v) {
  auto fields = r.form();
  const std::string id = fields["device"];
  // Set inside the callback to tell apart two failures that both leave `changed` without a value:
  // no such device, and a change that could not be made.
  bool found = false;
  auto changed = changeAccounts(dataDir_, [&](Accounts& a) -> Status {
    for (auto& [keyHash, d] : a.devices) {
      // The account is compared as well as the id, so a form naming another account's device finds
      // nothing. An empty id, as from a missing field, never matches.
      if (d.account == v.session.account && !id.empty() && deviceIdOf(keyHash) == id) {
        d.turnedOff = true;
        found = true;
      }
    }
    if (!found) return fail(Error("no such device"));  // leaves accounts.json untouched
    return {};
  });
  // Tested before `changed`, because an unknown device makes that fail too and would otherwise be
  // reported as a 500.
  if (!found) return message(404, "No such device", &v.session, "This account has no device " + id + ". Nothing was changed.");
  if (!changed) return message(500, "Not changed", &v.session, changed.error().message());
  return seeOther("/devices?done=off");
}

}  // namespace quorvane::server
