// The WebView2 view on Windows, reached at run time through its loader (WebView2Loader.dll in the
// executable's folder): CreateCoreWebView2EnvironmentWithOptions, then a controller on the
// window, then the page. Main thread only; the loader's answers arrive through the window's
// message loop. Windows builds only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace quorlan::platform::desktop {

struct WebViewRequest {
  HWND window = nullptr;
  std::wstring url;                                // loaded once the view is up
  std::wstring origin;                             // navigations elsewhere go to `leave` instead
  std::wstring arguments;                          // the browser's additional arguments
  std::wstring user_data;                          // the folder the view keeps its storage in
  std::function<void()> ready;                     // the view shows the page
  std::function<void()> failed;                    // no view: no loader, no runtime, an error
  std::function<void(const std::wstring&)> leave;  // an http(s) address outside `origin`
};

class WebView {
 public:
  // Starts creating the view; exactly one of `ready` and `failed` is called later (`failed` may
  // be called before this returns).
  static std::unique_ptr<WebView> start(WebViewRequest request);
  virtual ~WebView() = default;
  // Fits the view to the window's client area.
  virtual void fit() = 0;
};

}  // namespace quorlan::platform::desktop
