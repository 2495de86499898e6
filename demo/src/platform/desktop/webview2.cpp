// The few WebView2 interfaces the view needs, declared here from the published interface
// definitions (the order of each interface's methods is its binary layout), and the small COM
// objects that answer the loader's callbacks.
#include "platform/desktop/webview2.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace quorlan::platform::desktop {

namespace {

// Interfaces are declared with the methods used and placeholders in the slots before them.
using Slot = HRESULT(STDMETHODCALLTYPE*)();

// Only declared here because the interfaces refer to each other: the environment creates a
// controller, the controller yields the view, and the view reports navigations.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2NavigationStartingEventArgs;
// Passed by value to the remove_ methods, so its size is part of the binary layout: one 64-bit
// number.
struct EventToken {
  std::int64_t value;
};

// Implemented here by Options and read by the loader, so the whole interface is declared and each
// slot needs a working body.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// The declaration can stop after the first method, since later slots are never called through it
// and this code never implements the interface.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Calls go by slot number, so a method may not be removed or reordered even if nothing here calls
// it. get_CoreWebView2 comes after IUnknown's three slots and 22 more, which makes it index 25
// counting from zero. The loosely typed void* parameters belong to slots that are only
// placeholders.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Navigate is index 5 (three IUnknown slots, then get_Settings and get_Source) and
// add_NavigationStarting is index 7; what follows them is left out.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventToken* token) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// Object::QueryInterface compares requests with these identifiers. A wrong digit would make the
// object answer E_NOINTERFACE when it is asked for its own interface.
constexpr GUID kIidOptions = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID kIidControllerCompleted = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID kIidNavigationStarting = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data,
                                                     ICoreWebView2EnvironmentOptions* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// IUnknown for one interface, with a reference count; the object deletes itself at zero.
template <class Interface>
class Object : public Interface {
 public:
  explicit Object(const GUID& iid) : iid_(iid) {}
  // The interface declares no destructor, so this virtual one is placed after all of its slots and
  // does not shift them. It lets `delete this` in Release destroy the derived class's members too.
  virtual ~Object() = default;
  // Answers for exactly two identifiers, the object's own interface and IUnknown. COM expects a
  // successful answer to carry a reference that the caller releases, and `*out` to be null on
  // refusal.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, iid_) || IsEqualGUID(riid, IID_IUnknown)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because `refs_` no longer exists once the object has
    // deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  GUID iid_;
  // Starts at one, the reference held by the code that called `new`. That code gives it up with
  // Release after handing the object over, and the object then lives as long as the receiver holds
  // references of its own.
  std::atomic<ULONG> refs_{1};
};

// A copy that the receiver frees with CoTaskMemFree, as COM requires for returned strings, hence
// CoTaskMemAlloc. The terminator is included: "ab" takes three characters, six bytes on Windows.
// Null means that the allocation failed.
LPWSTR co_string(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

// The settings object passed to the loader, which reads them back through the getters. Only the
// browser arguments come from the request; the language stays empty unless a put_ call sets it.
class Options : public Object<ICoreWebView2EnvironmentOptions> {
 public:
  explicit Options(std::wstring arguments) : Object(kIidOptions), arguments_(std::move(arguments)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return give(arguments_, v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR v) override { return keep(arguments_, v); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return give(language_, v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR v) override { return keep(language_, v); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return give(version_, v); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR v) override { return keep(version_, v); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    if (v == nullptr) return E_POINTER;
    *v = FALSE;
    return S_OK;
  }
  // Accepted but not stored, so the getter goes on answering FALSE whatever was put.
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // An empty setting still yields an allocated string holding just the terminator, so a null
  // result can only mean lack of memory.
  static HRESULT give(const std::wstring& s, LPWSTR* v) {
    if (v == nullptr) return E_POINTER;
    *v = co_string(s);
    return *v != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Null clears the setting, because assigning a null pointer to a std::wstring is undefined.
  static HRESULT keep(std::wstring& s, LPCWSTR v) {
    s = v != nullptr ? v : L"";
    return S_OK;
  }
  std::wstring arguments_;
  std::wstring language_;
  std::wstring version_ = L"86.0.616.0";  // the first runtime with every interface used here
};

// The handlers below need only a pointer to View; their Invoke bodies call its methods and
// therefore follow its definition.
class View;

// First asynchronous step: carries the environment, or the error, back to View::environment_done.
class EnvironmentDone : public Object<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  explicit EnvironmentDone(View* view) : Object(kIidEnvironmentCompleted), view_(view) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) override;

 private:
  View* view_;
};

// Second step: carries the controller, or the error, to View::controller_done, which starts the
// page.
class ControllerDone : public Object<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
 public:
  explicit ControllerDone(View* view) : Object(kIidControllerCompleted), view_(view) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) override;

 private:
  View* view_;
};

// Registered once per view and then called for every navigation that starts in it, including the
// first one made by controller_done.
class NavigationStarting : public Object<ICoreWebView2NavigationStartingEventHandler> {
 public:
  explicit NavigationStarting(View* view) : Object(kIidNavigationStarting), view_(view) {}
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) override;

 private:
  View* view_;
};

// Creation runs as a chain: begin asks for the environment, environment_done asks for the
// controller, and controller_done obtains the view and loads the page. Each step can end the chain
// through fail(). Until controller_done has run, `controller_` and `view_` are null, which fit and
// the destructor allow for.
class View : public WebView {
 public:
  explicit View(WebViewRequest request) : request_(std::move(request)) {}
  ~View() override {
    if (controller_ != nullptr) {
      // Close shuts the browser view down and has to come while the reference is still held;
      // Release alone only drops the count.
      controller_->Close();
      controller_->Release();
    }
    if (view_ != nullptr) view_->Release();
  }

  void begin() {
    // Only from the executable's own folder: never a loader planted in the working directory.
    HMODULE loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    // A loader that is missing and one that lacks the entry point both leave `create` null and end
    // in the same failure.
    auto create = loader == nullptr ? nullptr
                                    : reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
                                          GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) return fail();
    auto* options = new Options(request_.arguments);
    auto* done = new EnvironmentDone(this);
    // The null browser folder selects the runtime installed on the machine. Success here only
    // means that the request was accepted; the outcome comes through `done`.
    HRESULT hr = create(nullptr, request_.user_data.c_str(), options, done);
    // Gives up the creation references whether or not the call succeeded. The loader holds its own
    // on whatever it still needs.
    options->Release();
    done->Release();
    if (FAILED(hr)) fail();
  }

  void environment_done(HRESULT error, ICoreWebView2Environment* environment) {
    if (FAILED(error) || environment == nullptr) return fail();
    auto* done = new ControllerDone(this);
    HRESULT hr = environment->CreateCoreWebView2Controller(request_.window, done);
    done->Release();
    if (FAILED(hr)) fail();
  }

  void controller_done(HRESULT error, ICoreWebView2Controller* controller) {
    if (FAILED(error) || controller == nullptr) return fail();
    // The controller passed to a callback is only lent for the call, so keeping it needs a
    // reference. The view from get_CoreWebView2 below already comes with one, and the destructor
    // releases both.
    controller->AddRef();
    controller_ = controller;
    if (FAILED(controller_->get_CoreWebView2(&view_)) || view_ == nullptr) return fail();
    auto* starting = new NavigationStarting(this);
    EventToken token{};
    // Registered before Navigate, so that the first address passes through may_navigate as well.
    // The token is dropped because the handler is never removed.
    view_->add_NavigationStarting(starting, &token);
    starting->Release();
    // Sized before it is shown; the earlier calls to fit had no controller and did nothing.
    fit();
    controller_->put_IsVisible(TRUE);
    if (FAILED(view_->Navigate(request_.url.c_str()))) return fail();
    // Navigate returns once the load has been started, so `ready` does not wait for the page to
    // finish loading.
    if (request_.ready) request_.ready();
  }

  // false: the navigation is cancelled.
  bool may_navigate(const std::wstring& uri) {
    const std::wstring& o = request_.origin;
    // The prefix alone is not enough: if the origin ends in port 80, an address with port 8080
    // also begins with it, but its next character is '8' and it is refused. After the origin only
    // the end, '/' or '#' is accepted. The size test comes first, so the index is read only when
    // the address is longer.
    if (uri.compare(0, o.size(), o) == 0 &&
        (uri.size() == o.size() || uri[o.size()] == L'/' || uri[o.size()] == L'#')) {
      return true;
    }
    // Web addresses outside the origin are handed to `leave`; other schemes are dropped without a
    // call. Both are cancelled in this view.
    if ((uri.starts_with(L"http://") || uri.starts_with(L"https://")) && request_.leave) request_.leave(uri);
    return false;
  }

  void fit() override {
    if (controller_ == nullptr) return;
    RECT r{};
    // The client rectangle starts at 0,0, so it serves directly as bounds relative to the parent
    // window.
    GetClientRect(request_.window, &r);
    controller_->put_Bounds(r);
  }

 private:
  // One failure can be reported twice, by a callback and by the result of the call that led to it.
  // The flag lets only the first through, and it is set before the callback runs.
  void fail() {
    if (failed_) return;
    failed_ = true;
    if (request_.failed) request_.failed();
  }

  WebViewRequest request_;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  bool failed_ = false;
};

// Errors travel on to the View as an argument, so the runtime is told S_OK in either case.
HRESULT EnvironmentDone::Invoke(HRESULT error, ICoreWebView2Environment* environment) {
  view_->environment_done(error, environment);
  return S_OK;
}

HRESULT ControllerDone::Invoke(HRESULT error, ICoreWebView2Controller* controller) {
  view_->controller_done(error, controller);
  return S_OK;
}

HRESULT NavigationStarting::Invoke(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (args == nullptr || FAILED(args->get_Uri(&uri)) || uri == nullptr) return S_OK;
  if (!view_->may_navigate(uri)) args->put_Cancel(TRUE);
  // get_Uri allocates the string for the caller. may_navigate worked on its own std::wstring copy,
  // so nothing refers to this one any more.
  CoTaskMemFree(uri);
  return S_OK;
}

}  // namespace

// Does not return null on failure: a start that fails at once has already called `failed`, and the
// caller still receives a view, one without a controller.
std::unique_ptr<WebView> WebView::start(WebViewRequest request) {
  auto view = std::make_unique<View>(std::move(request));
  view->begin();
  return view;
}

}  // namespace quorlan::platform::desktop
