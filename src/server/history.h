// The account's own pages, behind a sign-in with the account's password: every save by
// system and name with its versions (newest first, with time, size, sending device and
// a short digest), downloading any version, making an earlier version the current one
// again, and the account's devices with a switch to turn one off.
//
//   GET  /signin, POST /signin         the sign-in form (throttled like /link)
//   POST /signout
//   GET  /history                      every save of the account
//   GET  /history/save?path=P          the versions of one save
//   GET  /history/download?path=P&version=SHA
//   POST /history/restore              path, version
//   GET  /devices, POST /devices/turn-off   device
//
// Every POST carries a token of the session (or, for the sign-in, of the sign-in
// cookie); without it nothing changes. Everything taken from names, paths and devices
// is escaped on the way into a page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/accounts.h"
#include "server/activity.h"
#include "server/pairing.h"
#include "server/request.h"
#include "server/sessions.h"
#include "server/store.h"
#include "server/web.h"

namespace quorvane::server {

class AccountPages {
 public:
  // `secure`: the service speaks HTTPS, so cookies are marked Secure and take the
  // __Host- prefix. Failed sign-ins slow down as on /link, from `firstRetryWait`.
  AccountPages(std::string dataDir, AccountsCache& accounts, Store& store, DeviceActivity& activity,
               std::chrono::milliseconds firstRetryWait, bool secure)
      : dataDir_(std::move(dataDir)),
        accounts_(accounts),
        store_(store),
        activity_(activity),
        throttle_(firstRetryWait),
        secure_(secure),
        sessions_(std::chrono::hours(12), std::chrono::hours(24 * 7)) {}

  // True for the paths above.
  static bool handles(std::string_view path);
  Answer answer(const Request& r);

 private:
  struct Visitor {
    std::string sessionId;
    Session session;
  };
  std::optional<Visitor> visitor(const Request& r);

  Answer signInPage(const Request& r);
  Answer signIn(const Request& r);
  Answer signOut(const Request& r, const Visitor& v);
  Answer savesPage(const Visitor& v);
  Answer savePage(const Request& r, const Visitor& v);
  Answer download(const Request& r, const Visitor& v);
  Answer restore(const Request& r, const Visitor& v);
  Answer devicesPage(const Request& r, const Visitor& v);
  Answer turnOff(const Request& r, const Visitor& v);

  // The devices of `account` by device id.
  std::map<std::string, DeviceRecord> devicesOf(const std::string& account, Status& read);
  std::string sessionCookieName() const;
  std::string signInCookieName() const;
  std::string cookie(std::string_view name, std::string_view value, bool remove) const;

  std::string dataDir_;
  AccountsCache& accounts_;
  Store& store_;
  DeviceActivity& activity_;
  std::mutex throttleMu_;
  Throttle throttle_;
  bool secure_;
  Sessions sessions_;
};

}  // namespace quorvane::server
