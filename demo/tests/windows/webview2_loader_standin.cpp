// A stand-in WebView2Loader.dll for the tests under Wine, where no WebView2 runtime exists. It
// writes down what quorlan-demo.exe asked for (the browser arguments from the options object and
// the user-data folder) to the file named by QUORLAN_TEST_LOADER_LOG, then reports what a loader
// on a system without the runtime reports: QUORLAN_TEST_LOADER_MODE "absent" (the default) fails
// the call itself, "late" answers the completion handler with a failure from the message loop.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The slots used, after IUnknown's three: get_AdditionalBrowserArguments and Invoke.
struct Options {
  struct Vtbl {
    void* unknown[3];
    HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(Options*, LPWSTR*);
  } * vtbl;
};
struct Handler {
  struct Vtbl {
    void* query;
    ULONG(STDMETHODCALLTYPE* AddRef)(Handler*);
    ULONG(STDMETHODCALLTYPE* Release)(Handler*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Handler*, HRESULT, void*);
  } * vtbl;
};

Handler* g_pending = nullptr;

std::string utf8(const wchar_t* w) {
  if (w == nullptr) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string env(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

void CALLBACK answer_late(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  g_pending->vtbl->Invoke(g_pending, E_FAIL, nullptr);
  g_pending->vtbl->Release(g_pending);
  g_pending = nullptr;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR user_data, Options* options, Handler* handler) {
  LPWSTR arguments = nullptr;
  if (options != nullptr) options->vtbl->get_AdditionalBrowserArguments(options, &arguments);
  if (FILE* log = std::fopen(env("QUORLAN_TEST_LOADER_LOG").c_str(), "ab")) {
    std::fprintf(log, "arguments=%s\nuser_data=%s\n", utf8(arguments).c_str(), utf8(user_data).c_str());
    std::fclose(log);
  }
  CoTaskMemFree(arguments);
  if (env("QUORLAN_TEST_LOADER_MODE") == "late") {
    handler->vtbl->AddRef(handler);
    g_pending = handler;
    SetTimer(nullptr, 0, 10, answer_late);
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
