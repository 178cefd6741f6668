#include "shell/tls_trust.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "config.hpp"
#include "shell/shell.hpp"

namespace tls_trust {

namespace {

// A start-up that cannot reach the service host waits no longer than this for it.
constexpr std::chrono::milliseconds kCheckTimeout{3000};

constexpr std::string_view kCertificatePrefix = "Cert:";

template <class Value>
bool set(CURL* easy, CURLoption option, Value value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// The chain's certificates as libcurl reports them after the handshake, own certificate first.
std::string chain_pem(CURL* easy) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) return {};
  std::string pem;
  for (int index = 0; index < info->num_of_certs; ++index)
    for (curl_slist* field = info->certinfo[index]; field != nullptr; field = field->next) {
      const std::string_view text = field->data;
      if (text.starts_with(kCertificatePrefix)) {
        pem += text.substr(kCertificatePrefix.size());
        if (!pem.ends_with('\n')) pem += '\n';
      }
    }
  return pem;
}

// Runs `job` from the UI thread's main loop. (ui_thread::invoke would run it on the calling worker
// while the main loop has not started yet, which the check at start-up can beat.)
void on_main_loop(std::function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may unwind through GLib
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool allow_for_host(WebKitWebView* view, const std::string& chain, const std::string& host) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(chain.c_str(), -1, &error);
  if (certificate == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    host.c_str());
  g_object_unref(certificate);
  return true;
}

// A reference to the web view for as long as a check of its host is queued, so that a window
// destroyed meanwhile leaves the view alive until the check's answer has run. Handed from the
// worker to the UI thread's callback, whose end gives the reference back there.
struct ViewReference {
  std::shared_ptr<WebKitWebView> view;
};

// Takes a new reference; `view` is one the caller holds.
ViewReference reference(WebKitWebView* view) {
  return ViewReference{std::shared_ptr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view)), g_object_unref)};
}

// Whether the web view accepts the service host yet, and whether a check is running. A check that
// cannot reach the host leaves the host refused; a later one may allow it, one at a time. The view
// is held weakly, set on the UI thread before any command is served: a re-check never starts for
// a view that is gone.
struct Trust {
  Trust() { g_weak_ref_init(&view, nullptr); }
  GWeakRef view;
  std::atomic<bool> allowed{false};
  std::atomic<bool> checking{false};
};

Trust& trust_state() {
  static Trust trust;
  return trust;
}

// Checks the chain on a worker; then, on the UI thread, allows it when it passed, ends the check
// and runs `then`. The view's reference moves from the job to the UI thread's callback, so the
// last reference never goes from the worker.
void check_and_allow(ViewReference held, const std::function<void()>& then) {
  const auto& settings = config::settings();
  auto job = [held = std::move(held), then, origin = settings.service_origin,
              roots = settings.tls_roots_pem]() mutable {
    Result<std::string> chain = fail("The service host's certificate could not be verified.");
    try {
      chain = verified_chain(origin, roots, kCheckTimeout);
    } catch (...) {  // NOLINT(bugprone-empty-catch): an unfinished check counts as a failed one
    }
    on_main_loop([held = std::move(held), then, chain = std::move(chain), host = origin_host(origin)] {
      if (chain && allow_for_host(held.view.get(), *chain, host)) trust_state().allowed.store(true);
      trust_state().checking.store(false);
      then();
    });
  };
  try {
    shell::host().run_blocking(std::move(job));
  } catch (...) {  // without a worker there is no check now; a later request may start one
    trust_state().checking.store(false);
    on_main_loop(then);
  }
}

}  // namespace

std::string origin_host(const std::string& origin) {
  std::string_view rest = origin;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

Result<std::string> verified_chain(const std::string& origin, const std::string& roots_pem,
                                   std::chrono::milliseconds timeout) {
  if (!origin.starts_with("https://")) return fail("The service host is not reached over HTTPS.");
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail("Cannot initialize secure networking.");
  curl_blob roots{const_cast<char*>(roots_pem.data()), roots_pem.size(), CURL_BLOB_COPY};
  const bool configured = set(easy, CURLOPT_URL, origin.c_str()) &&
                          set(easy, CURLOPT_PROTOCOLS_STR, "https") && set(easy, CURLOPT_CONNECT_ONLY, 1L) &&
                          set(easy, CURLOPT_NOSIGNAL, 1L) &&
                          set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count())) &&
                          set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
                          // The compiled-in roots only, as for every request of the launcher.
                          set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
                          set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
                          set(easy, CURLOPT_CAINFO_BLOB, &roots) && set(easy, CURLOPT_CERTINFO, 1L);
  Result<std::string> outcome = fail("Cannot initialize secure networking.");
  if (configured) {
    if (curl_easy_perform(easy) != CURLE_OK)
      outcome = fail("The service host's certificate could not be verified.");
    else if (auto chain = chain_pem(easy); chain.empty())
      outcome = fail("The service host presented no certificate.");
    else
      outcome = std::move(chain);
  }
  curl_easy_cleanup(easy);
  return outcome;
}

void trust_service_host(WebKitWebView* view, std::function<void()> then) {
  webkit_website_data_manager_set_tls_errors_policy(
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)),
      WEBKIT_TLS_ERRORS_POLICY_FAIL);
  g_weak_ref_set(&trust_state().view, view);
  trust_state().checking.store(true);
  check_and_allow(reference(view), then);
}

void recheck_service_host() {
  Trust& trust = trust_state();
  if (trust.allowed.load()) return;
  if (trust.checking.exchange(true)) return;  // the check in flight decides
  // A strong reference, or none once the view is gone.
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&trust.view));
  if (view == nullptr) {
    trust.checking.store(false);
    return;
  }
  check_and_allow(ViewReference{std::shared_ptr<WebKitWebView>(view, g_object_unref)}, [] {});
}

}  // namespace tls_trust
