/*
 * Holds the HTML page and its SVG icon as constants, each joined by the compiler from adjacent
 * string literals. Once loaded, the page's script requests /api/whoami and writes the identity
 * into the code element as plain text, not markup. An empty identity shows a dash, while a failed
 * request leaves the initial ellipsis in place. The header's extern declarations give both
 * constants external linkage, which a namespace-scope const would otherwise lack.
 */
#include "api/page.h"

namespace quorlan::api {

// A minimal document until the full interface lands: it works under the page's
// Content-Security-Policy (inline style and script, requests to its own origin only).
const std::string_view kPageDocument =
    "<!doctype html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">"
    "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
    "<title>quorlan</title>"
    "<style>body{margin:0;background:#F4F7F5;color:#1A2E25;"
    "font:15px/1.45 system-ui,-apple-system,Segoe UI,Roboto,sans-serif;"
    "display:flex;align-items:center;justify-content:center;height:100vh}"
    "code{font:12px ui-monospace,Menlo,Consolas,monospace}</style></head>"
    "<body><main><h1>quorlan</h1><p>Your security ID: <code id=\"id\">…</code></p></main>"
    "<script>fetch('/api/whoami').then(r=>r.json()).then(j=>{"
    "document.getElementById('id').textContent=j.identity||'—'}).catch(()=>{})</script>"
    "</body></html>\n";

// The inner disc of radius 20 leaves a ring 4 units wide. The ten lines run 18 units from the
// centre at steps of 36 degrees: the second ends at 32 + 18 sin 36° = 42.6 and 32 - 18 cos 36° =
// 17.4.
const std::string_view kPageIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"
    "<rect width=\"64\" height=\"64\" rx=\"14\" fill=\"#F4F7F5\"/>"
    "<circle cx=\"32\" cy=\"32\" r=\"24\" fill=\"#1FAF72\"/>"
    "<circle cx=\"32\" cy=\"32\" r=\"20\" fill=\"#B7F34A\"/>"
    "<g stroke=\"#FFFFFF\" stroke-width=\"1.5\" stroke-linecap=\"round\">"
    "<line x1=\"32\" y1=\"32\" x2=\"32.0\" y2=\"14.0\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"42.6\" y2=\"17.4\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"49.1\" y2=\"26.4\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"49.1\" y2=\"37.6\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"42.6\" y2=\"46.6\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"32.0\" y2=\"50.0\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"21.4\" y2=\"46.6\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"14.9\" y2=\"37.6\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"14.9\" y2=\"26.4\"/>"
    "<line x1=\"32\" y1=\"32\" x2=\"21.4\" y2=\"17.4\"/>"
    "</g><circle cx=\"32\" cy=\"32\" r=\"2.2\" fill=\"#FFFFFF\"/></svg>";

}  // namespace quorlan::api
