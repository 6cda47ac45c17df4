// The tray icon on Windows: a notification-area icon (Shell_NotifyIconW, version 4
// of its messages) owned by a hidden top-level window on a thread of its own, which
// runs that window's message loop for the rest of the process. A right click (or a
// click, or the keyboard's selection) on the icon opens the menu with
// TrackPopupMenu; the chosen entry goes to the installed handler on that thread. When
// the shell starts again (its "TaskbarCreated" message, sent to top-level windows
// only) every icon shown is added again.
#include "ui/tray.h"
#include "ui/tray_menu_choices.h"

#include "platform/tray_windows.h"
#include "platform/windows_text.h"

#include <shellapi.h>
#include <wincodec.h>
#include <windowsx.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace parlivo::ui {
namespace {

using platform::from_wide;
using platform::to_wide;

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's callback message
constexpr UINT kRunTask = WM_APP + 2;      // a task of another thread, run on this one

// The tooltip as the notification area takes it: at most 127 UTF-16 units, never
// half of a surrogate pair.
std::wstring tooltip_units(const std::string &text) {
  std::wstring tip = to_wide(text);
  constexpr size_t kMax = std::size(NOTIFYICONDATAW{}.szTip) - 1;
  if (tip.size() > kMax) {
    size_t keep = kMax;
    if (tip[keep - 1] >= 0xD800 && tip[keep - 1] <= 0xDBFF) --keep;
    tip.resize(keep);
  }
  return tip;
}

// A COM interface pointer released at the end of its scope.
template <typename T>
struct ComPtr {
  T *p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T **operator&() { return &p; }
  T *operator->() const { return p; }
};

// The icon of the notification area's size from PNG bytes, through the system's
// image decoders (WIC); 32-bit colour with alpha.
Result<HICON> icon_from_png(const std::vector<unsigned char> &png) {
  auto failed = [](const char *what, HRESULT hr) {
    return Error(std::string("cannot decode the icon image: ") + what + " failed (" +
                 platform::windows_error(static_cast<DWORD>(hr)).to_string() + ")");
  };
  if (png.empty() || png.size() > 0xFFFFFFFFu) return Error("cannot decode the icon image: it is empty");
  const int cx = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
  const int cy = GetSystemMetrics(SM_CYSMICON) > 0 ? GetSystemMetrics(SM_CYSMICON) : 16;
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void **>(&factory));
  if (FAILED(hr)) return failed("starting the image decoders", hr);
  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(&stream))) return failed("CreateStream", hr);
  if (FAILED(hr = stream->InitializeFromMemory(const_cast<BYTE *>(png.data()), static_cast<DWORD>(png.size()))))
    return failed("InitializeFromMemory", hr);
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnLoad, &decoder)))
    return failed("reading the image", hr);
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame))) return failed("reading the image", hr);
  ComPtr<IWICBitmapScaler> scaler;
  if (FAILED(hr = factory->CreateBitmapScaler(&scaler))) return failed("CreateBitmapScaler", hr);
  if (FAILED(hr = scaler->Initialize(frame.p, cx, cy, WICBitmapInterpolationModeFant)))
    return failed("scaling the image", hr);
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(hr = factory->CreateFormatConverter(&converter))) return failed("CreateFormatConverter", hr);
  if (FAILED(hr = converter->Initialize(scaler.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                        nullptr, 0, WICBitmapPaletteTypeCustom)))
    return failed("converting the image", hr);

  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = cx;
  h.bV5Height = -cy;  // rows top to bottom, as WIC gives them
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void *bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO *>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return Error("cannot decode the icon image: " + platform::last_windows_error().to_string());
  const UINT stride = static_cast<UINT>(cx) * 4;
  if (FAILED(hr = converter->CopyPixels(nullptr, stride, stride * static_cast<UINT>(cy), static_cast<BYTE *>(bits)))) {
    DeleteObject(colour);
    return failed("converting the image", hr);
  }
  HBITMAP mask = CreateBitmap(cx, cy, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
  DWORD error = GetLastError();
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  if (icon == nullptr) return Error("cannot decode the icon image: " + platform::windows_error(error).to_string());
  return icon;
}

}  // namespace

struct Tray::Impl {
  UINT icon_id = 0;
  HICON icon = nullptr;
  HMENU menu = nullptr;
  std::vector<std::string> ids;  // menu command n (from 1) is ids[n - 1]
  std::wstring tooltip;          // as the notification area has it
  bool shown = false;            // the tray thread only
  bool tracking = false;         // its menu is open (the tray thread only)

  ~Impl() {
    if (menu) DestroyMenu(menu);
    if (icon) DestroyIcon(icon);
  }
};

namespace {

// The tray thread: started with the first icon, it owns the icons' window and runs
// its message loop until stop_tray_thread.
class TrayThread {
 public:
  static Result<TrayThread *> get() {
    static std::string error;
    static std::once_flag once;
    std::call_once(once, [] {
      auto *t = new TrayThread();
      std::promise<std::string> started;
      auto ready = started.get_future();
      t->thread_ = std::thread([t, &started] { t->run(started); });
      error = ready.get();
      if (error.empty()) {
        instance() = t;
      } else {
        t->thread_.join();
        delete t;
      }
    });
    std::lock_guard lock(mutex());
    if (instance() == nullptr) return Error(error.empty() ? "the tray has been stopped" : error);
    return instance();
  }

  static TrayThread *current() {
    std::lock_guard lock(mutex());
    return instance();
  }

  static void stop() {
    TrayThread *t = nullptr;
    {
      std::lock_guard lock(mutex());
      std::swap(t, instance());
    }
    if (t == nullptr) return;
    t->call([t] {
      auto icons = std::move(t->icons_);
      for (auto &[id, impl] : icons) t->remove(*impl);
      DestroyWindow(t->window_);
    });
    t->thread_.join();
    // Kept: a Tray still alive reaches its icon through it, with no window left.
    t->stopped_.store(true);
  }

  // Runs `task` on the tray thread and waits for it (at once when called there, or
  // once the thread has stopped).
  template <typename F>
  auto call(F task) -> decltype(task()) {
    using R = decltype(task());
    if (stopped_.load() || std::this_thread::get_id() == thread_.get_id()) return task();
    std::packaged_task<R()> job(std::move(task));
    auto future = job.get_future();
    std::function<void()> run = [&job] { job(); };
    if (!PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(&run))) return job(), future.get();
    return future.get();
  }

  HWND window() const { return window_; }

  // Shows a new icon; fails when the notification area refuses it.
  Status add(const std::shared_ptr<Tray::Impl> &impl) {
    impl->icon_id = next_id_++;
    if (!notify_add(*impl)) {
      return Error("cannot create the tray icon: the notification area did not take it (" +
                   platform::last_windows_error().to_string() + ")");
    }
    impl->shown = true;
    icons_[impl->icon_id] = impl;
    return {};
  }

  void remove(Tray::Impl &impl) {
    if (impl.tracking) EndMenu();
    if (impl.shown) {
      NOTIFYICONDATAW d = data(impl);
      Shell_NotifyIconW(NIM_DELETE, &d);
      impl.shown = false;
    }
    icons_.erase(impl.icon_id);
  }

  bool set_tooltip(Tray::Impl &impl, std::wstring tip) {
    impl.tooltip = std::move(tip);
    if (!impl.shown) return false;
    NOTIFYICONDATAW d = data(impl);
    d.uFlags = NIF_TIP | NIF_SHOWTIP;
    return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
  }

  static UINT taskbar_created() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
  }

 private:
  static TrayThread *&instance() {
    static TrayThread *thread = nullptr;
    return thread;
  }
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }

  NOTIFYICONDATAW data(const Tray::Impl &impl) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window_;
    d.uID = impl.icon_id;
    return d;
  }

  bool notify_add(Tray::Impl &impl) {
    NOTIFYICONDATAW d = data(impl);
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = kIconMessage;
    d.hIcon = impl.icon;
    impl.tooltip.copy(d.szTip, std::size(d.szTip) - 1);
    if (!Shell_NotifyIconW(NIM_ADD, &d)) {
      // Already there (the shell sends "TaskbarCreated" on other occasions too, as a
      // change of the screen's scale): brought up to date instead.
      if (!impl.shown || !Shell_NotifyIconW(NIM_MODIFY, &d)) return false;
    }
    d.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &d);
    return true;
  }

  // The menu of the icon, opened at the point the notification area gives; the chosen
  // entry is delivered as a click.
  void open_menu(const std::shared_ptr<Tray::Impl> &impl, int x, int y) {
    if (impl->tracking) return;
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(window_);
    impl->tracking = true;
    UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                 (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    UINT chosen = static_cast<UINT>(TrackPopupMenu(impl->menu, flags, x, y, 0, window_, nullptr));
    impl->tracking = false;
    PostMessageW(window_, WM_NULL, 0, 0);
    if (chosen >= 1 && chosen <= impl->ids.size() && impl->shown) dispatch_tray_menu_choice(impl->ids[chosen - 1]);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    auto *t = reinterpret_cast<TrayThread *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
      t = static_cast<TrayThread *>(reinterpret_cast<CREATESTRUCTW *>(lp)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(t));
    }
    if (t == nullptr) return DefWindowProcW(hwnd, message, wp, lp);
    if (message == kRunTask) {
      (*reinterpret_cast<std::function<void()> *>(lp))();
      return 0;
    }
    if (message == kIconMessage) {
      UINT event = LOWORD(lp);
      auto it = t->icons_.find(HIWORD(lp));
      if (it != t->icons_.end() && (event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT)) {
        std::shared_ptr<Tray::Impl> impl = it->second;  // kept while its menu is open
        t->open_menu(impl, GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
      }
      return 0;
    }
    if (message == taskbar_created() && message != 0) {
      for (auto &[id, impl] : t->icons_) impl->shown = t->notify_add(*impl);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wp, lp);
  }

  void run(std::promise<std::string> &started) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = platform::kTrayWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      started.set_value("cannot create the tray's window: " + platform::last_windows_error().to_string());
      return;
    }
    // A top-level window (never shown), not a message-only one: the shell's
    // "TaskbarCreated" goes to top-level windows only.
    window_ = CreateWindowExW(0, platform::kTrayWindowClass, L"Parlivo", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, instance, this);
    if (window_ == nullptr) {
      started.set_value("cannot create the tray's window: " + platform::last_windows_error().to_string());
      return;
    }
    // An elevated process gets the shell's message only when it lets it through.
    ChangeWindowMessageFilterEx(window_, taskbar_created(), MSGFLT_ALLOW, nullptr);
    started.set_value("");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (SUCCEEDED(com)) CoUninitialize();
  }

  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<bool> stopped_{false};
  UINT next_id_ = 1;
  std::map<UINT, std::shared_ptr<Tray::Impl>> icons_;  // the tray thread only
};

std::mutex g_live_mutex;
std::weak_ptr<Tray::Impl> g_live;

Status activate_in(Tray::Impl &impl, std::string_view id) {
  for (const std::string &entry : impl.ids) {
    if (entry == id) {
      // As a click: on the tray thread.
      std::string key(id);
      if (TrayThread *t = TrayThread::current()) {
        t->call([key] { dispatch_tray_menu_choice(key); });
      } else {
        dispatch_tray_menu_choice(key);
      }
      return {};
    }
  }
  return Error("the tray menu has no entry \"" + std::string(id) + "\"");
}

}  // namespace

void stop_tray_thread() { TrayThread::stop(); }

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  auto thread = TrayThread::get();
  if (!thread) return Error("cannot create the tray icon: " + thread.error().to_string());
  TrayThread *t = *thread;
  auto impl = std::make_shared<Impl>();
  Status made = t->call([&]() -> Status {
    // The image decoders are COM objects of the tray thread's apartment.
    auto icon = icon_from_png(options.icon_png);
    if (!icon) return Error("cannot create the tray icon: " + icon.error().to_string());
    impl->icon = *icon;
    impl->menu = CreatePopupMenu();
    if (impl->menu == nullptr) return Error("cannot create the tray menu: " + platform::last_windows_error().to_string());
    for (const TrayMenuEntry &e : options.menu) {
      impl->ids.push_back(e.id);
      // Shown as given: "&" would otherwise mark the next letter as the entry's key.
      std::wstring text;
      for (wchar_t c : to_wide(e.text)) {
        text += c;
        if (c == L'&') text += L'&';
      }
      if (!AppendMenuW(impl->menu, MF_STRING, impl->ids.size(), text.c_str())) {
        return Error("cannot add \"" + e.text + "\" to the tray menu: " + platform::last_windows_error().to_string());
      }
    }
    impl->tooltip = tooltip_units(options.tooltip);
    return t->add(impl);
  });
  if (!made) return made.error();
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
  if (TrayThread *t = TrayThread::current()) {
    Impl *p = impl_.get();
    t->call([t, p] { t->remove(*p); });
  }
}

void Tray::set_tooltip(const std::string &text) {
  Impl *p = impl_.get();
  std::wstring tip = tooltip_units(text);
  if (TrayThread *t = TrayThread::current()) {
    t->call([t, p, tip] { t->set_tooltip(*p, tip); });
  } else {
    p->tooltip = tip;
  }
}

std::string Tray::tooltip() const {
  Impl *p = impl_.get();
  if (TrayThread *t = TrayThread::current()) return t->call([p] { return from_wide(p->tooltip); });
  return from_wide(p->tooltip);
}

std::vector<std::string> Tray::menu_texts() const {
  std::vector<std::string> out;
  int count = GetMenuItemCount(impl_->menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(impl_->menu, static_cast<UINT>(i), text, static_cast<int>(std::size(text)), MF_BYPOSITION);
    std::wstring shown;
    for (const wchar_t *c = text; *c; ++c) {
      if (*c == L'&' && c[1] == L'&') ++c;
      shown += *c;
    }
    out.push_back(from_wide(shown));
  }
  return out;
}

Status Tray::activate(std::string_view id) { return activate_in(*impl_, id); }

}  // namespace parlivo::ui

HWND parlivo::platform::tray_window() {
  parlivo::ui::TrayThread *t = parlivo::ui::TrayThread::current();
  return t ? t->window() : nullptr;
}

UINT parlivo::platform::last_tray_icon_id() {
  std::shared_ptr<parlivo::ui::Tray::Impl> impl;
  {
    std::lock_guard lock(parlivo::ui::g_live_mutex);
    impl = parlivo::ui::g_live.lock();
  }
  return impl ? impl->icon_id : 0;
}
