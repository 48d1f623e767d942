// The bench page: each button sends the form to this server's API and shows
// the answer. Nothing is stored: the keys live in the form fields only.
"use strict";

const $ = (id) => document.getElementById(id);

const READ_FIELDS = { picc: "picc", enc: "enc", mac: "mac", mac_input: "mac_input",
                      uid_plain: "uid", ctr: "ctr", tt: "tt" };

// The keys and layout: what every call takes.
function keyMembers() {
  const body = {};
  const kdf = $("kdf").value;
  if (kdf) body.kdf = kdf;
  if (kdf === "sdm-backend") {
    body.master_key = $("master_key").value.trim();
  } else {
    for (const name of ["meta_key", "file_key"]) {
      const value = $(name).value.trim();
      if (value) body[name] = value;
    }
  }
  if ($("mode").value) body.mode = $("mode").value;
  const template = $("template").value.trim();
  if (template) body.template = template;
  return body;
}

function readMembers() {
  const body = keyMembers();
  const url = $("url").value.trim();
  if (url) {
    body.url = url;
  } else {
    for (const [id, member] of Object.entries(READ_FIELDS)) {
      const value = $(id).value.trim();
      if (value) body[member] = value;
    }
  }
  if ($("strict").checked) body.strict = true;
  return body;
}

// A call with a body is a POST; one without, a GET of what the server holds.
async function call(name, body) {
  const sent = body === undefined ? { method: "GET" }
                                  : { method: "POST", body: JSON.stringify(body),
                                      headers: { "Content-Type": "application/json" } };
  const response = await fetch("/api/" + name, {
    ...sent,
    credentials: "same-origin",
    cache: "no-store",
  });
  let answer;
  try {
    answer = await response.json();
  } catch {
    answer = { error: "the server answered " + response.status + " without JSON" };
  }
  return answer;
}

function clear(element) {
  while (element.firstChild) element.removeChild(element.firstChild);
}

function fact(list, name, value, id) {
  const dt = document.createElement("dt");
  dt.textContent = name;
  const dd = document.createElement("dd");
  dd.textContent = value;
  if (id) dd.id = id;
  list.append(dt, dd);
}

const REASONS = {
  picc_tag: "the card data does not decrypt under the meta read key",
  mac: "the MAC is wrong",
  unauthenticated: "the MAC does not cover all the read shows (strict)",
};

// Where each placeholder of a template stands in the URL: literal text must
// match; {enc}, and {picc} without a mode, run to the next literal text.
const WIDTHS = { uid: 14, ctr: 6, tt: 2, mac: 16, mac_start: 0 };
function templateSpans(template, url, mode) {
  const parts = template.split(/(\{(?:picc|uid|ctr|enc|tt|mac|mac_start)\})/);
  const width = (name) => name === "picc" ? (mode === "lrp" ? 48 : mode === "aes" ? 32 : null)
                                          : name === "enc" ? null : WIDTHS[name];
  const spans = {};
  let at = 0;
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    if (!part.startsWith("{") || !part.endsWith("}")) {
      if (url.substr(at, part.length) !== part) return null;
      at += part.length;
      continue;
    }
    const name = part.slice(1, -1);
    let size = width(name);
    if (size === null) {
      let fixed = 0;
      let j = i + 1;
      for (; j < parts.length && parts[j].startsWith("{"); j++) {
        fixed += width(parts[j].slice(1, -1)) || 0;
      }
      const next = j < parts.length && parts[j] !== "" ? url.indexOf(parts[j], at) : url.length;
      if (next < 0) return null;
      size = next - fixed - at;
      if (size < 0) return null;
    }
    spans[name] = [at, at + size];
    at += size;
  }
  return spans;
}

// Without a template: the query parameters by name.
const NAMES = { picc_data: "picc", p: "picc", enc: "enc", cmac: "mac", c: "mac",
                uid: "uid", ctr: "ctr", tt: "tt" };
function querySpans(url) {
  const spans = {};
  const query = url.indexOf("?");
  if (query < 0) return spans;
  let at = query + 1;
  for (const pair of url.slice(query + 1).split("&")) {
    const equals = pair.indexOf("=");
    if (equals > 0 && NAMES[pair.slice(0, equals)]) {
      spans[NAMES[pair.slice(0, equals)]] = [at + equals + 1, at + pair.length];
    }
    at += pair.length + 1;
  }
  return spans;
}

// The URL with its parts marked and the MAC window shaded.
function markUrl(url, answer) {
  const box = $("marked-box");
  const marked = $("marked");
  clear(marked);
  const template = $("template").value.trim();
  const spans = template ? templateSpans(template, url, answer.mode) : querySpans(url);
  if (!spans) {
    box.hidden = true;
    return;
  }
  const classes = Array.from(url, () => []);
  const paint = (span, name) => {
    if (!span) return;
    for (let i = span[0]; i < span[1] && i < classes.length; i++) classes[i].push(name);
  };
  paint(spans.picc, "part-picc");
  paint(spans.enc, "part-enc");
  paint(spans.mac, "part-mac");
  paint(spans.uid, "part-plain");
  paint(spans.ctr, "part-plain");
  paint(spans.tt, "part-plain");
  const input = answer.mac_input || "";
  if (spans.mac && input && url.slice(spans.mac[0] - input.length, spans.mac[0]) === input) {
    paint([spans.mac[0] - input.length, spans.mac[0]], "mac-window");
  }
  let start = 0;
  for (let i = 1; i <= url.length; i++) {
    if (i === url.length || classes[i].join(" ") !== classes[start].join(" ")) {
      const piece = document.createElement("span");
      piece.textContent = url.slice(start, i);
      if (classes[start].length) piece.className = classes[start].join(" ");
      marked.append(piece);
      start = i;
    }
  }
  box.hidden = false;
}

function diagnosisWords(found) {
  const key = found.key === "meta" ? "SDM meta read key" : "SDM file read key";
  switch (found.code) {
    case "keys_swapped":
      return "The meta and file read keys are swapped: the key that decrypts the card data " +
             "is the meta read key, the one the session keys derive from the file read key.";
    case "factory_key":
      return "The tag still has its factory " + key + " (all zero): change the key on the " +
             "tag, or use the zero key here.";
    case "mac_window":
      return "The tag's MAC input starts at character " + found.start + " of the URL (\"" +
             found.mac_input + "\"), not where the template starts it: set SDMMACInputOffset " +
             "on the tag, or the template's {mac_start}, so that they agree.";
    case "case_changed":
      return "The hex in the MAC input changed case on its way: keep the URL as the tag " +
             "wrote it.";
    case "counter_order":
      return "The plain counter was read in the wrong byte order: the tag mirrors it most " +
             "significant byte first.";
    case "diversified_key":
      return "The tag's file read key is the AN10922 diversification of the given key with " +
             "the UID" + (found.suffix ? " and the suffix " + found.suffix : "") +
             ": choose AN10922 under key derivation.";
    default:
      return found.code;
  }
}

function showCheck(answer, body) {
  $("made").hidden = true;
  $("result").hidden = false;
  const verdict = $("verdict");
  const facts = $("facts");
  clear(facts);
  $("diagnosis-box").hidden = true;
  $("steps-box").hidden = true;
  $("marked-box").hidden = true;
  if (answer.error) {
    verdict.textContent = "Cannot check: " + answer.error;
    verdict.className = "verdict bad";
    return;
  }
  verdict.textContent = answer.valid ? "Valid read"
                                     : "Not valid: " + (REASONS[answer.reason] || answer.reason);
  verdict.className = "verdict " + (answer.valid ? "good" : "bad");
  fact(facts, "Mode", answer.mode.toUpperCase());
  if (answer.uid) fact(facts, "UID", answer.uid, "uid");
  if (answer.counter !== null && answer.counter !== undefined) {
    fact(facts, "Read counter", String(answer.counter), "counter");
  }
  if (answer.file_data) {
    fact(facts, "File data", answer.file_data + (answer.file_data_authenticated ? ""
                                                 : " (not covered by the MAC)"));
  }
  if (answer.tamper) {
    fact(facts, "Tamper status", answer.tamper + ": " + answer.tamper_meaning +
         (answer.tamper_authenticated ? "" : " (not covered by the MAC)"));
  }
  fact(facts, "MAC input", answer.mac_input === "" ? "(nothing)" : answer.mac_input);
  if (body.url) markUrl(body.url, answer);
  if (answer.diagnosis) {
    const list = $("diagnosis");
    clear(list);
    for (const found of answer.diagnosis) {
      const item = document.createElement("li");
      item.textContent = diagnosisWords(found);
      list.append(item);
    }
    if (!answer.diagnosis.length) {
      const item = document.createElement("li");
      item.textContent = "No single change to the keys, the MAC window, the case or the " +
                         "counter's byte order makes this read valid: the keys are likely " +
                         "not the tag's, or the read was altered.";
      list.append(item);
    }
    $("diagnosis-box").hidden = false;
  }
  if (answer.steps) {
    const table = $("steps");
    clear(table);
    for (const [name, value] of Object.entries(answer.steps)) {
      if (value === null) continue;
      const row = table.insertRow();
      row.insertCell().textContent = name.replace(/_/g, " ");
      row.insertCell().textContent = value;
    }
    $("steps-box").hidden = false;
  }
  $("result").scrollIntoView({ block: "nearest" });
}

async function check(name) {
  const body = readMembers();
  showCheck(await call(name, body), body);
}

async function make() {
  const body = keyMembers();
  body.uid = $("make_uid").value.trim();
  body.counter = $("make_counter").value.trim();
  const fileData = $("make_file_data").value.trim();
  if (fileData) body.file_data = fileData;
  const tt = $("make_tt").value.trim();
  if (tt) body.tt = tt;
  const answer = await call("make", body);
  $("result").hidden = true;
  $("made").hidden = false;
  $("copied").textContent = "";
  if (answer.error) {
    $("made-url").textContent = "Cannot make it: " + answer.error;
    $("use").hidden = true;
    return;
  }
  $("made-url").textContent = answer.url || ("picc " + answer.picc + " mac " + answer.mac);
  $("use").hidden = !answer.url;
  $("made").scrollIntoView({ block: "nearest" });
}

async function copyMade() {
  const text = $("made-url").textContent;
  try {
    await navigator.clipboard.writeText(text);
    $("copied").textContent = "Copied.";
  } catch {
    const range = document.createRange();
    range.selectNodeContents($("made-url"));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    $("copied").textContent = "Selected: press Ctrl+C to copy.";
  }
}

// The Configure tab: a template to the tag's NDEF file and settings.
function showTab(name) {
  for (const tab of ["reads", "configure"]) {
    $("tab-" + tab).setAttribute("aria-selected", String(tab === name));
    $("panel-" + tab).hidden = tab !== name;
  }
}

const CFG_MEMBERS = ["file_data", "meta_key_no", "file_key_no", "counter_key_no",
                     "read_ctr_limit"];

// Where each mirror stands in the URL: file offsets less the record's header,
// plus the URI prefix the record's code stands for.
function configuredSpans(answer, mode) {
  const ndefBytes = answer.ndef.length / 2;
  const textAt = answer.ndef.substr(4, 2) === "D1" ? 7 : 10;
  const prefix = answer.url.length - (ndefBytes - textAt);
  const at = (offset) => offset - textAt + prefix;
  const o = answer.offsets;
  const spans = [];
  const add = (offset, width, kind) => {
    if (offset !== null) spans.push([at(offset), at(offset) + width, kind]);
  };
  add(o.uid, 14, "part-plain");
  add(o.read_ctr, 6, "part-plain");
  add(o.picc_data, mode === "lrp" ? 48 : 32, "part-picc");
  add(o.enc, o.enc_length || 0, "part-enc");
  add(o.mac, 16, "part-mac");
  const window = o.mac_input !== null && o.mac !== null ? [at(o.mac_input), at(o.mac)] : null;
  return { spans: spans.sort((a, b) => a[0] - b[0]), window };
}

function markConfiguredUrl(answer, mode) {
  const box = $("cfg_url");
  clear(box);
  const { spans, window } = configuredSpans(answer, mode);
  const url = answer.url;
  // Each character run between boundaries, its mirror and whether the MAC covers it.
  const cuts = new Set([0, url.length]);
  for (const [start, end] of spans) { cuts.add(start); cuts.add(end); }
  if (window) { cuts.add(window[0]); cuts.add(window[1]); }
  const points = [...cuts].filter((c) => c >= 0 && c <= url.length).sort((a, b) => a - b);
  for (let i = 0; i + 1 < points.length; i++) {
    const [start, end] = [points[i], points[i + 1]];
    const span = document.createElement("span");
    span.textContent = url.slice(start, end);
    const mirror = spans.find(([s, e]) => start >= s && end <= e);
    if (mirror) span.className = mirror[2];
    if (window && start >= window[0] && end <= window[1]) span.classList.add("mac-window");
    box.append(span);
  }
}

async function configure() {
  const body = { template: $("cfg_template").value.trim() };
  const mode = $("cfg_mode").value;
  if (mode) body.mode = mode;
  for (const name of CFG_MEMBERS) {
    const value = $("cfg_" + name).value.trim();
    if (value) body[name] = value;
  }
  const answer = await call("configure", body);
  $("configured").hidden = false;
  $("cfg_error").hidden = !answer.error;
  $("cfg_result").hidden = Boolean(answer.error);
  if (answer.error) {
    $("cfg_error").textContent = answer.error;
    return;
  }
  $("cfg_ndef").textContent = answer.ndef;
  $("cfg_settings").textContent = answer.file_settings;
  const table = $("cfg_fields");
  clear(table);
  for (const field of answer.fields) {
    const row = table.insertRow();
    for (const text of [field.name, field.meaning, field.hex]) row.insertCell().textContent = text;
  }
  markConfiguredUrl(answer, mode);
}

async function copyText(id) {
  const text = $(id).textContent;
  try {
    await navigator.clipboard.writeText(text);
    $("cfg_copied").textContent = "Copied.";
  } catch {
    const range = document.createRange();
    range.selectNodeContents($(id));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    $("cfg_copied").textContent = "Selected: press Ctrl+C to copy.";
  }
}

// The status words come from the server's table, the one provision, inspect
// and tap use; it is fetched once, and again only after a failure.
let statusWords = null;
function statusWordTable() {
  if (!statusWords) {
    statusWords = call("status-words").then((answer) => {
      if (!Array.isArray(answer)) statusWords = null;
      return answer;
    });
  }
  return statusWords;
}

const bareHex = (text) => text.replace(/^\s*0x/i, "").replace(/[\s:]/g, "").toUpperCase();

function statusWordWords(table, word, ins) {
  if (!/^[0-9A-F]{4}$/.test(word)) {
    return ["Not a status word", "A status word is four hex digits, such as 91AE."];
  }
  if (ins && !/^[0-9A-F]{2}$/.test(ins)) {
    return ["Not an INS", "The command's INS is two hex digits, such as 71."];
  }
  if (!Array.isArray(table)) {
    return ["Cannot look it up", table.error || "the server gave no table"];
  }
  const entry = table.find((row) => row.status === word);
  if (!entry) {
    return [word + ": unknown status",
            "Not a status word this tool knows; the tag's data sheet lists its codes."];
  }
  const own = ins ? entry.commands.find((command) => command.ins === ins) : undefined;
  const chosen = own || entry;
  return [word + ": " + chosen.name, chosen.meaning];
}

async function lookUpStatusWord() {
  const table = await statusWordTable();
  // Read after the wait: the fields as they are now, not as they were.
  const word = bareHex($("sw").value);
  $("sw_answer").hidden = word === "";
  if (word === "") return;
  const [name, meaning] = statusWordWords(table, word, bareHex($("sw_ins").value));
  $("sw_name").textContent = name;
  $("sw_meaning").textContent = meaning;
}

document.addEventListener("DOMContentLoaded", () => {
  $("sw").addEventListener("input", lookUpStatusWord);
  $("sw_ins").addEventListener("input", lookUpStatusWord);
  $("status-form").addEventListener("submit", (event) => event.preventDefault());
  $("tab-reads").addEventListener("click", () => showTab("reads"));
  $("tab-configure").addEventListener("click", () => showTab("configure"));
  $("configure").addEventListener("click", configure);
  $("copy_ndef").addEventListener("click", () => copyText("cfg_ndef"));
  $("copy_settings").addEventListener("click", () => copyText("cfg_settings"));
  $("verify").addEventListener("click", () => check("verify"));
  $("explain").addEventListener("click", () => check("explain"));
  $("make").addEventListener("click", make);
  $("copy").addEventListener("click", copyMade);
  $("use").addEventListener("click", () => {
    $("url").value = $("made-url").textContent;
    check("verify");
  });
  $("show_keys").addEventListener("change", (event) => {
    for (const id of ["meta_key", "file_key", "master_key"]) {
      $(id).type = event.target.checked ? "text" : "password";
    }
  });
});
