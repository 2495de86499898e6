// Checks the page document without a browser: its one inline script compiles in strict mode, and
// nothing in it needs more than the page's Content-Security-Policy allows (no external resource,
// no inline event handler, no HTML built from strings).
//   node page_static_check.mjs <demo/assets directory>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

const dir = process.argv[2];
const page = readFileSync(join(dir, 'index.html'), 'utf8');
const icon = readFileSync(join(dir, 'favicon.svg'));
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
check(scripts.length === 1, `one inline script (found ${scripts.length})`);
for (const [, attrs, code] of scripts) {
  check(!/\bsrc\s*=/i.test(attrs), 'the script is inline, not loaded');
  try {
    new vm.Script('"use strict";\n' + code, { filename: 'index.html <script>' });
  } catch (e) {
    failures.push(`the script compiles in strict mode: ${e.message}`);
  }
  // Text goes in as text: no HTML parsing of strings and no code built from strings at run time.
  for (const [pattern, what] of [
    [/\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write/, 'no HTML built from strings'],
    [/\beval\s*\(|new\s+Function\s*\(|setTimeout\(\s*['"`]|setInterval\(\s*['"`]/, 'no code built from strings'],
  ]) check(!pattern.test(code), what);
}

const markup = page.replace(/<script\b[\s\S]*?<\/script>/gi, '').replace(/<style\b[\s\S]*?<\/style>/gi, '');
const cases = [
  [/\son[a-z]+\s*=/i, 'no inline event handler attributes (blocked by the policy)'],
  [/javascript:/i, 'no javascript: URLs'],
  [/<(link|img|iframe|object|embed|audio|video|source)\b[^>]*\b(src|href)\s*=\s*["']?(https?:)?\/\//i, 'no resource from another host'],
  [/@import|url\(\s*['"]?(https?:)?\/\//i, 'no style sheet or font from elsewhere'],
  [/<form\b/i, 'no form (form-action is none)'],
  [/<base\b/i, 'no base element (base-uri is none)'],
];
for (const [pattern, what] of cases) check(!pattern.test(markup), what);
check(!/url\(\s*['"]?(https?:)?\/\//i.test(page), 'no url() to another host anywhere');
check(/<link rel="icon" href="\/favicon.svg" type="image\/svg\+xml">/.test(page), 'the icon link');
check(/<html lang="en">/.test(page) && /<meta charset="utf-8">/i.test(page), 'language and character set');
check(/<title>quorlan<\/title>/.test(page), 'the title');
check(icon.length === 757, `the icon is 757 bytes (found ${icon.length})`);
check(icon.toString('utf8').startsWith('<svg xmlns="http://www.w3.org/2000/svg"'), 'the icon is SVG');

if (failures.length) {
  for (const f of failures) console.error(`FAIL: ${f}`);
  console.log(`0 passed, ${failures.length} failed`);
  process.exit(1);
}
console.log('page static check: ok');
