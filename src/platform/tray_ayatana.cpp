/*
 * Shows the tray icon and its menu through GTK and the Ayatana indicator library, keeping the GTK
 * work on one background thread. Tray's methods pass their work to GtkThread::call(), which queues
 * it for that thread and blocks until it has run. A chosen menu entry goes from GTK's "activate"
 * signal to dispatch_tray_menu_choice() on the same thread. Each Tray keeps a plain pointer to the
 * GtkThread, so trays must be destroyed before stop_tray_thread() deletes it.
 */
#include "ui/tray.h"
#include "ui/tray_menu_choices.h"

#include <fontconfig/fontconfig.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "ui/library_allocations.h"

namespace parlivo::ui {
namespace {

// The GTK thread: started once, runs GTK's main loop for the rest of the process.
class GtkThread {
 public:
  static GtkThread *&instance() {
    static GtkThread *thread = nullptr;
    return thread;
  }
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }

  // The start is tried once per process. If it fails, later calls return the same error; after
  // stop() they report that the tray has been stopped, and no new thread is made.
  static Result<GtkThread *> get() {
    static std::string error;
    static std::once_flag once;
    std::call_once(once, [] {
      auto *t = new GtkThread();
      std::promise<std::string> started;
      auto ready = started.get_future();
      std::thread([t, &started] { t->run(started); }).detach();
      // Blocks until run() reports how the start went; an empty string means success.
      error = ready.get();
      if (error.empty()) instance() = t;
    });
    std::lock_guard lock(mutex());
    if (instance() == nullptr) return Error(error.empty() ? "the tray has been stopped" : error);
    return instance();
  }

  static void stop() {
    GtkThread *t = nullptr;
    {
      std::lock_guard lock(mutex());
      // Swapping under the lock lets only one caller take the pointer and delete the thread
      // object; another finds null and returns.
      std::swap(t, instance());
    }
    if (t == nullptr) return;
    t->call([t] {
      if (GdkDisplay *d = gdk_display_get_default()) gdk_display_close(d);
      g_main_loop_quit(t->loop_);
    });
    // Quitting only asks the loop to end. run() still uses loop_ afterwards, so the object must
    // outlive it.
    t->finished_.get_future().wait();
    delete t;
  }

  // Runs `task` on the GTK thread and waits for it.
  template <typename F>
  auto call(F task) -> decltype(task()) {
    using R = decltype(task());
    struct Job {
      F task;
      std::promise<R> done;
    };
    // The job lives on the heap until the callback deletes it. Tasks may capture the caller's
    // locals by reference, because the caller waits below until the task is done.
    auto *job = new Job{std::move(task), {}};
    auto future = job->done.get_future();
    // An idle source of the default context always runs on the thread that runs
    // that context's loop, which is this one's.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto *j = static_cast<Job *>(data);
          if constexpr (std::is_void_v<R>) {
            j->task();
            j->done.set_value();
          } else {
            j->done.set_value(j->task());
          }
          delete j;
          // Removes the source after one run; a second run would use the deleted job.
          return G_SOURCE_REMOVE;
        },
        job, nullptr);
    // Never reach this from the GTK thread itself: it would wait for a job that only it can run.
    // That includes code run by a menu choice.
    return future.get();
  }

 private:
  void run(std::promise<std::string> &started) {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      started.set_value("no X display (DISPLAY is not set)");
      return;
    }
    // Has to come before gtk_init_check(), which opens the display.
    gdk_set_allowed_backends("x11");
    bool ready;
    {
      LibraryAllocations scope;
      // Pango would load the font configuration on a thread of its own.
      FcInit();
      ready = gtk_init_check(nullptr, nullptr);
    }
    if (!ready) {
      started.set_value("cannot start GTK for the tray icon");
      return;
    }
    // Callers may queue work from now on, before the loop runs; it stays in the default context
    // until the loop picks it up.
    started.set_value("");
    loop_ = g_main_loop_new(nullptr, FALSE);
    {
      // Everything this thread does is GTK's; what GTK keeps for the process's life
      // (font configuration, D-Bus connections) is not a leak of ours.
      LibraryAllocations scope;
      g_main_loop_run(loop_);
    }
    g_main_loop_unref(loop_);
    finished_.set_value();
  }

  GMainLoop *loop_ = nullptr;
  std::promise<void> finished_;
};

}  // namespace

void stop_tray_thread() { GtkThread::stop(); }

Status activate_in(Tray::Impl &impl, std::string_view id);

namespace {
std::mutex g_live_mutex;
// Refers to the tray created last, for activate_tray_entry(); being weak, it does not keep that
// tray's data alive.
std::weak_ptr<Tray::Impl> g_live;
}  // namespace

struct Tray::Impl {
  GtkThread *gtk = nullptr;
  AppIndicator *indicator = nullptr;
  GtkWidget *menu = nullptr;
  // Entry ids with their widgets. The pointers are borrowed: the menu owns the widgets.
  std::vector<std::pair<std::string, GtkWidget *>> items;
  std::string tooltip;  // the GTK thread only
};

namespace {

struct ItemData {
  std::string id;
};

void on_item_activate(GtkMenuItem *, gpointer data) { dispatch_tray_menu_choice(static_cast<ItemData *>(data)->id); }

// GLib calls this when the signal connection goes away, at the latest with its menu item, so each
// ItemData lives as long as its handler.
void free_item_data(gpointer data, GClosure *) { delete static_cast<ItemData *>(data); }

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  auto gtk = GtkThread::get();
  if (!gtk) return Error("cannot create the tray icon: " + gtk.error().to_string());
  std::error_code ec;
  std::filesystem::create_directories(options.icon_folder, ec);
  std::filesystem::path icon = options.icon_folder / "parlivo-tray.png";
  // The indicator is given the icon as a file path, so the file must be written first. A failure
  // to create the folder shows up here as a failed write.
  if (!platform::write_file(icon,
                            std::string_view(reinterpret_cast<const char *>(options.icon_png.data()),
                                             options.icon_png.size()),
                            0600)) {
    return Error("cannot create the tray icon: cannot write " + icon.string());
  }
  auto impl = std::make_shared<Impl>();
  impl->gtk = *gtk;
  Impl *p = impl.get();
  (*gtk)->call([p, &options, &icon] {
    p->menu = gtk_menu_new();
    // Turns the new menu's floating reference into one held here, which the destructor gives back.
    g_object_ref_sink(p->menu);
    for (const TrayMenuEntry &e : options.menu) {
      GtkWidget *item = gtk_menu_item_new_with_label(e.text.c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{e.id},
                            free_item_data, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(p->menu), item);
      gtk_widget_show(item);
      p->items.emplace_back(e.id, item);
    }
    p->indicator = app_indicator_new("parlivo", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_menu(p->indicator, GTK_MENU(p->menu));
    p->tooltip = options.tooltip;
    app_indicator_set_title(p->indicator, options.tooltip.c_str());
    app_indicator_set_status(p->indicator, APP_INDICATOR_STATUS_ACTIVE);
  });
  {
    std::lock_guard lock(g_live_mutex);
    g_live = impl;
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Status activate_tray_entry(std::string_view id) {
  std::shared_ptr<Tray::Impl> impl;
  {
    std::lock_guard lock(g_live_mutex);
    impl = g_live.lock();
  }
  if (!impl) return Error("no tray icon is shown");
  return activate_in(*impl, id);
}

Tray::~Tray() {
  Impl *p = impl_.get();
  p->gtk->call([p] {
    if (p->indicator) {
      app_indicator_set_status(p->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(p->indicator);
    }
    if (p->menu) {
      // Destroying the menu also destroys its items and frees their ItemData; the reference taken
      // in create() is dropped after that.
      gtk_widget_destroy(p->menu);
      g_object_unref(p->menu);
    }
  });
}

void Tray::set_tooltip(const std::string &text) {
  Impl *p = impl_.get();
  p->gtk->call([p, text] {
    p->tooltip = text;
    app_indicator_set_title(p->indicator, text.c_str());
  });
}

std::string Tray::tooltip() const {
  Impl *p = impl_.get();
  return p->gtk->call([p] {
    // Reads the title back from the indicator instead of the stored copy, so the answer is what
    // the indicator really holds.
    const gchar *t = app_indicator_get_title(p->indicator);
    return std::string(t ? t : "");
  });
}

std::vector<std::string> Tray::menu_texts() const {
  Impl *p = impl_.get();
  return p->gtk->call([p] {
    std::vector<std::string> out;
    GList *children = gtk_container_get_children(GTK_CONTAINER(p->menu));
    for (GList *l = children; l; l = l->next) {
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    }
    // Frees only the list; the widgets in it still belong to the menu.
    g_list_free(children);
    return out;
  });
}

Status Tray::activate(std::string_view id) { return activate_in(*impl_, id); }

Status activate_in(Tray::Impl &impl, std::string_view id) {
  Tray::Impl *p = &impl;
  std::string key(id);
  bool found = p->gtk->call([p, key] {
    for (auto &[item_id, widget] : p->items) {
      if (item_id == key) {
        // Emits the same signal as a click, so the choice is dispatched on the GTK thread before
        // call() returns. With duplicate ids the first entry wins.
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return true;
      }
    }
    return false;
  });
  if (!found) return Error("the tray menu has no entry \"" + key + "\"");
  return {};
}

}  // namespace parlivo::ui
