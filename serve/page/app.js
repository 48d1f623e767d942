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

// Where each value stands in a URL, as the server's own template parse finds
// it (POST /api/template): by the template or the tag's layout, or by the
// query's parameter names without either. Null when the URL does not fit.
async function urlSpans(body) {
  const answer = await call("template", body);
  if (answer.error || !Array.isArray(answer.fields)) return null;
  const spans = {};
  for (const field of answer.fields) {
    spans[field.name] = [field.offset, field.offset + field.length];
  }
  const input = answer.mac_input;
  return { spans, macInput: [input.offset, input.offset + input.length] };
}

// The URL with its parts marked and the MAC window shaded.
// Each check marks its own URL: an answer that comes after a later check's
// is dropped.
let marking = 0;
async function markUrl(url, answer) {
  const box = $("marked-box");
  const marked = $("marked");
  const template = $("template").value.trim();
  const body = { url, mode: answer.mode };
  if (template) body.template = template;
  const turn = ++marking;
  const found = await urlSpans(body);
  if (turn !== marking) return;
  clear(marked);
  if (!found) {
    box.hidden = true;
    return;
  }
  const { spans } = found;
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
  marking++;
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

// The configured URL with each mirror marked and the MAC window shaded, where
// the server finds them reading back the tag's settings and NDEF file.
async function markConfiguredUrl(answer, mode) {
  const box = $("cfg_url");
  clear(box);
  const body = { file_settings: answer.file_settings, ndef: answer.ndef, url: answer.url };
  if (mode) body.mode = mode;
  const found = await urlSpans(body);
  const url = answer.url;
  if (!found) {
    box.textContent = url;
    return;
  }
  const kinds = { uid: "part-plain", ctr: "part-plain", picc: "part-picc", enc: "part-enc",
                  mac: "part-mac" };
  const spans = Object.entries(found.spans).map(([name, [start, end]]) => [start, end,
                                                                            kinds[name]]);
  const window = found.macInput;
  // Each character run between boundaries, its mirror and whether the MAC covers it.
  const cuts = new Set([0, url.length, window[0], window[1]]);
  for (const [start, end] of spans) { cuts.add(start); cuts.add(end); }
  const points = [...cuts].filter((c) => c >= 0 && c <= url.length).sort((a, b) => a - b);
  for (let i = 0; i + 1 < points.length; i++) {
    const [start, end] = [points[i], points[i + 1]];
    const span = document.createElement("span");
    span.textContent = url.slice(start, end);
    const mirror = spans.find(([s, e]) => start >= s && end <= e);
    if (mirror && mirror[2]) span.className = mirror[2];
    if (start >= window[0] && end <= window[1]) span.classList.add("mac-window");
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
  await markConfiguredUrl(answer, mode);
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
