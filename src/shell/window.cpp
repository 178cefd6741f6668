/*
 * Builds the main window and its web view, serves the page's documents from memory and carries
 * calls between page and launcher. A call enters at on_page_call, waits in `pending` until
 * run_setup has succeeded, then goes through handle_call to a shell operation or the command hook.
 * Its answer travels back through a Channel, which moves it to the UI thread. The handlers share
 * one Window through raw pointers, so it has to outlive them all. open_window creates the web
 * context and content manager first, because the view is built from both.
 */
#include "shell/window.hpp"

#include <libsoup/soup.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>

#include "shell/compat.hpp"
#include "shell/icon.hpp"
#include "shell/page_scripts.hpp"
#include "shell/tls_trust.hpp"
#include "shell/ui_thread.hpp"

namespace shell {

namespace {

// The closing slash matters to is_own_uri: without it, a longer host name such as localhostx would
// match as well.
const std::string kPrefix = std::string(kOrigin) + "/";

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xa7 gives index 10, 'a', then index 7, '7'. The 24 bytes become
    // 48 digits.
    token += hex[byte >> 4];
    token += hex[byte & 15];
  }
  return token;
}

bool is_own_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kPrefix);
}

// ---- the page's origin: files from the compiled-in table ----

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto& window = *static_cast<Window*>(data);
  // The handler is registered for the whole scheme, so a URI with another host also arrives here
  // and gets the 404 reply.
  const bool own = is_own_uri(webkit_uri_scheme_request_get_uri(request));
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto reply =
      own ? page_assets::serve(window.context->assets, window.context->config.content_security_policy,
                               path != nullptr ? path : "")
          : page_assets::Reply{
                .status = 404, .content_type = "text/plain; charset=utf-8", .body = "Not found"};

  // g_bytes_new copies the body, so WebKit can go on reading the stream after `reply` has left
  // scope.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(
      response, static_cast<guint>(reply.status),
      reply.status == 200 ? "OK" : (reply.status == 404 ? "Not Found" : "Error"));
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (reply.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", reply.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's references end here. The response holds the stream and the stream holds
  // the bytes for as long as WebKit reads.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation: our own documents only, no new windows ----

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A null URI counts as foreign, so such a navigation is ignored too.
    if (is_own_uri(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves the remaining decision types, such as responses, to WebKit's default handling.
  return FALSE;
}

// Returning no view makes WebKit drop the request for a new window, such as one from window.open.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// TRUE tells WebKit the menu has been dealt with, so it shows none.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// ---- page calls ----

// The one-shot reply channel of a page call. Every call is answered exactly once: when the
// launcher drops a reply without using it, the page still gets a refusal.
struct Channel {
  // Both references are taken in the constructor but given back by the job that send queues, not
  // by the destructor, since that job can outlive the channel.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> done{false};

  Channel(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Runs when the last copy of the Reply is gone. After an earlier answer, `done` turns this send
  // into a no-op.
  ~Channel() { send(fail(bridge::command_failed())); }

  void send(const Result<nlohmann::ordered_json>& outcome) {
    // The exchange lets one sender through even when two threads race. A second pass would answer
    // twice and release both references twice.
    if (done.exchange(true)) return;
    // Captures the two pointers rather than `this`, because the channel may be gone before the job
    // runs. The text is built on the calling thread, while the JavaScript value is made on the UI
    // thread.
    ui_thread::invoke([reply = reply, js = js, text = bridge::envelope(outcome)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
};

Reply reply_through(WebKitScriptMessageReply* reply, JSCContext* js) {
  // Copies of the returned Reply share this channel, so dropping one copy does not trigger the
  // refusal while another is still held.
  auto channel = std::make_shared<Channel>(reply, js);
  return [channel](Result<nlohmann::ordered_json> outcome) { channel->send(outcome); };
}

void handle_call(Window& window, const bridge::Call& call, const Reply& reply) {
  try {  // nothing may unwind into WebKit's signal emission
    if (call.shell_operation) {
      // The page is looked up when the call is handled, not when it arrived, so a call that waited
      // for setup is judged by the document showing now.
      const permissions::Caller caller{.window_label = window.config->label,
                                       .own_page = showing_own_page(window)};
      if (!permissions::allows(window.context->permissions, call.name, caller))
        return reply(fail(bridge::operation_not_allowed(call.name)));
      return reply(bridge::as_reply(run_operation(window, call.name, call.args)));
    }
    // A false return from the hook means it does not know the name.
    if (!window.hooks.command(call.name, call.args, reply)) reply(fail(bridge::unknown_command(call.name)));
  } catch (...) {
    // If the exception came after an answer was sent, the channel ignores this one.
    reply(fail(bridge::command_failed()));
  }
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply,
                      gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // Made before the checks, so that each path below has a channel to answer through.
  const Reply reply = reply_through(raw_reply, jsc_value_get_context(message));
  if (!showing_own_page(window) || !jsc_value_is_string(message)) {
    reply(fail(bridge::foreign_caller()));
    return TRUE;
  }
  // The string is a copy owned by this function, freed once parse_call has read it.
  gchar* text = jsc_value_to_string(message);
  auto call = bridge::parse_call(text != nullptr ? text : "", window.token);
  g_free(text);
  if (!call) {
    reply(call.failure());
    return TRUE;
  }
  // The page can call before setup has finished. With a limit of N, the call that finds N already
  // waiting is refused instead of queued.
  if (window.ready)
    handle_call(window, *call, reply);
  else if (window.pending.size() >= bridge::max_waiting_calls)
    reply(fail(bridge::too_many_waiting_calls()));
  else
    window.pending.push_back(PendingCall{std::move(*call), reply});
  // TRUE tells WebKit that the reply is taken care of, even if it is sent later.
  return TRUE;
}

// ---- start-up ----

gboolean run_setup(gpointer data) {
  auto& window = *static_cast<Window*>(data);
  Result<void> outcome = fail(bridge::command_failed());
  try {
    if (window.before_setup) window.before_setup();
    outcome = window.hooks.setup();
  } catch (...) {
    outcome = fail("The launcher could not prepare its data.");
  }
  // On failure `ready` stays false, so waiting calls are not run. The reason is kept in `fatal`
  // before the main loop is told to stop.
  if (!outcome) {
    window.fatal = outcome.error();
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  window.ready = true;
  // The list is moved out after `ready` is set, so a call arriving while these run is handled
  // directly and cannot change the vector being looped over.
  auto pending = std::move(window.pending);
  for (const auto& waiting : pending) handle_call(window, waiting.call, waiting.reply);
  return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget*, gpointer) {
  gtk_main_quit();
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  window.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // Moving the window raises this event too, so the size is compared first. Both fields start at
  // 0, which makes the first real size count as a change.
  if (event->width != window.width || event->height != window.height) {
    window.width = event->width;
    window.height = event->height;
    emit_event(window, "resized", {{"width", window.width}, {"height", window.height}});
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(data)->listeners.clear();
}

WebKitWebContext* page_context(Window& window) {
  WebKitWebContext* context = webkit_web_context_new();
  // `window` is passed without a destroy callback because the context does not own it.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, &window, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat the page as a secure origin, like one served over HTTPS. The next call lets
  // cross-origin requests to the scheme follow the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

WebKitUserContentManager* page_content(Window& window) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const char* handler = page_scripts::kHandlerName.data();
  compat::register_reply_handler(manager, handler);
  g_signal_connect(manager, compat::reply_signal(handler).c_str(), G_CALLBACK(on_page_call), &window);
  // The injected scripts carry the token, so the pattern limits them to documents under the page's
  // own prefix.
  const std::string allow = kPrefix + "*";
  for (const auto& script : window.context->injected_scripts) {
    WebKitUserScript* user_script =
        compat::top_frame_script(page_scripts::with_token(script, window.token), allow.c_str());
    webkit_user_content_manager_add_script(manager, user_script);
    // The manager keeps its own reference to the script.
    webkit_user_script_unref(user_script);
  }
  return manager;
}

void configure_view(Window& window) {
  // The settings object belongs to the view and is not released here.
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(decide_policy), &window);
  g_signal_connect(window.view, "create", G_CALLBACK(refuse_new_view), &window);
  g_signal_connect(window.view, "context-menu", G_CALLBACK(refuse_context_menu), &window);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

void configure_window(Window& window) {
  const auto& config = *window.config;
  gtk_window_set_title(window.window, config.title.c_str());
  gtk_window_set_decorated(window.window, config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(window.window, config.resizable ? TRUE : FALSE);
  gtk_window_set_default_size(window.window, config.width, config.height);
  GdkGeometry minimum{};
  minimum.min_width = config.min_width;
  minimum.min_height = config.min_height;
  gtk_window_set_geometry_hints(window.window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  // GdkRGBA takes 0 to 1 while the configuration uses 0 to 255: 51 becomes 0.2.
  const GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                           config.background.blue / 255.0, config.background.alpha / 255.0};
  compat::set_background(window.window, window.view, background);
  set_window_icon(window.window);
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
  g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &window);
  g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure), &window);
}

}  // namespace

bool showing_own_page(const Window& window) {
  // Before the first load the view has no URI, which gives false.
  return is_own_uri(webkit_web_view_get_uri(window.view));
}

Window& open_window(const app_context::AppContext& context, Hooks hooks, std::function<void()> before_setup) {
  static Window window;  // lives until the process ends
  window.context = &context;
  // Needs at least one configured window. Both pointers refer into `context`, so the caller has to
  // keep it alive as long as the window is used.
  window.config = &context.config.windows.front();
  window.hooks = std::move(hooks);
  window.before_setup = std::move(before_setup);
  // Has to be set before page_content, which writes it into the scripts.
  window.token = random_token();

  WebKitWebContext* web_context = page_context(window);
  WebKitUserContentManager* content = page_content(window);
  window.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window.view = compat::new_web_view(web_context, content);
  g_object_unref(content);
  g_object_unref(web_context);
  configure_view(window);
  configure_window(window);
  attach_edge_resize(window);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  compat::keep_focus_in_view(window.window, window.view);

  // The page's first requests already need the service host's certificate accepted.
  tls_trust::trust_service_host(window.view,
                                [view = window.view, start = std::string(kOrigin) + window.config->page] {
                                  // Loading waits for the check to end, passed or failed, so an
                                  // unreachable host delays the page but does not stop it.
                                  webkit_web_view_load_uri(view, start.c_str());
                                });
  gtk_widget_show_all(GTK_WIDGET(window.window));
  // Only queued here: setup runs once the main loop turns, after this function has returned, and
  // ahead of idle work at default priority.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_setup, &window, nullptr);
  return window;
}

}  // namespace shell
