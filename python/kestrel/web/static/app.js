// The search page. Every text from the server (IDs, SMILES, messages) goes into the page through textContent,
// never as HTML, and drawings are shown as <img> data URLs, where no script can run.
//
// One search asks the server for the hits only (IDs, scores, SMILES); sorting and paging happen here over those
// hits, and the drawings of the rows on screen are asked for separately (api/depict), so the search request
// costs the same however the results are then looked at.
"use strict";

const $ = (id) => document.getElementById(id);
const PAGE_SIZES = [10, 25, 50, 100];
const SPANNING = ["rdkit", "atompair", "torsion"];  // kinds whose bits join far-apart atoms (see depict.py)
let limits = { max_k: 1000, max_queries: 1000, max_body_bytes: 1000000, max_depictions: 200 };
let info = null;
let lastRequest = null;  // [endpoint, body] of the results on screen, for the CSV download
let generation = 0;      // bumped by every search: answers and drawings of an older one are dropped
const view = { sort: "score", dir: "desc", size: 25 };
const drawings = new Map();  // query SMILES + "\n" + hit SMILES -> data URL (or null)

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v; else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function setStatus(text, isError) {
  const s = $("status");
  s.textContent = text;
  s.className = isError ? "error" : "";
}

function clearResults() {
  $("results").replaceChildren();
  lastRequest = null;
}

async function postJSON(endpoint, body) {
  const resp = await fetch(endpoint, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  if (!resp.ok) {
    let message = resp.status + " " + resp.statusText;
    try { const j = await resp.json(); if (j.detail) message = j.detail; } catch (e) { /* keep the status */ }
    throw new Error(message);
  }
  return resp;
}

const fmt = (n) => n.toLocaleString("en");

function queryLabel(q) {
  const where = q.line ? "line " + q.line : q.record ? "record " + q.record : "";
  return ["Query", where, q.id].filter((x) => x).join(" · ");
}

// ---- the address: the query and the settings, so that a search can be bookmarked and shared ----

function readAddress() {
  const p = new URLSearchParams(window.location.search);
  if (p.has("t")) $("threshold").value = p.get("t");
  if (p.has("k")) $("k").value = p.get("k");
  $("similarity").value = p.get("sim") === "tversky" ? "tversky" : "tanimoto";
  if (p.has("a")) $("alpha").value = p.get("a");
  if (p.has("b")) $("beta").value = p.get("b");
  showWeights();
  if (["score", "id", "smiles"].includes(p.get("sort"))) view.sort = p.get("sort");
  if (["asc", "desc"].includes(p.get("dir"))) view.dir = p.get("dir");
  const n = parseInt(p.get("n"), 10);
  if (PAGE_SIZES.includes(n)) view.size = n;
  $("smiles").value = p.get("q") || "";
  if (p.get("q")) $("file").value = "";  // the address's query, not a file chosen before
  return !!p.get("q");
}

function writeAddress(push) {
  const p = new URLSearchParams();
  const q = $("smiles").value.trim();
  if (q) p.set("q", q);
  p.set("t", $("threshold").value);
  p.set("k", $("k").value);
  if (tversky()) {  // a Tanimoto search keeps the address it always had
    p.set("sim", "tversky");
    p.set("a", $("alpha").value);
    p.set("b", $("beta").value);
  }
  p.set("sort", view.sort);
  p.set("dir", view.dir);
  p.set("n", String(view.size));
  const url = window.location.pathname + "?" + p.toString();
  if (url === window.location.pathname + window.location.search) return;
  if (push) history.pushState(null, "", url); else history.replaceState(null, "", url);
}

// ---- the similarity: Tanimoto, or Tversky with its two weights ----

const tversky = () => $("similarity").value === "tversky";

function showWeights() {
  $("weights").hidden = !tversky();
}

// the weights the form asks for ({} for Tanimoto), or null after saying on the page what is wrong with them
function readWeights() {
  if (!tversky()) return {};
  const read = (id) => ($(id).value.trim() === "" ? NaN : Number($(id).value));
  const alpha = read("alpha"), beta = read("beta");
  if (!(Number.isFinite(alpha) && alpha >= 0 && Number.isFinite(beta) && beta >= 0)) {
    setStatus("The Tversky weights α and β must be numbers of 0 or more.", true);
    return null;
  }
  if (alpha === 0 && beta === 0) { setStatus("The Tversky weights α and β must not both be 0.", true); return null; }
  return { alpha, beta };
}

// what the server says it scored by
function similarityText(data) {
  return data.similarity === "tversky" ? "Tversky similarity (α " + data.alpha + ", β " + data.beta + ")"
    : "Tanimoto similarity";
}

// ---- drawings of the rows on screen ----

async function fetchDrawings(querySmiles, smilesList, gen) {
  if (!(limits.max_depictions > 0)) return true;  // a server that draws no hits: rows show "(no drawing)"
  const missing = [...new Set(smilesList.filter((s) => !drawings.has(querySmiles + "\n" + s)))];
  const step = Math.max(1, limits.max_depictions || 1);
  for (let i = 0; i < missing.length; i += step) {
    const chunk = missing.slice(i, i + step);
    const data = await (await postJSON("api/depict", { smiles: chunk, query: querySmiles })).json();
    if (gen !== generation) return false;
    chunk.forEach((s, j) => drawings.set(querySmiles + "\n" + s, data.depictions[j]));
  }
  return true;
}

async function drawQuery(querySmiles, holder, gen) {
  try {
    const data = await (await postJSON("api/depict", { smiles: [], query: querySmiles })).json();
    if (gen !== generation) return;
    holder.replaceChildren(el("img", { src: data.query, alt: "query structure" }));
  } catch (e) {
    holder.replaceChildren(el("span", { class: "muted" }, "(no drawing)"));
  }
}

// ---- one query's block: sortable, paged table ----

const COLUMNS = [["score", "Similarity"], ["id", "ID"], ["smiles", "SMILES"]];

function sortedHits(hits) {
  const key = view.sort;
  const sign = view.dir === "asc" ? 1 : -1;
  return hits.slice().sort((a, b) => {
    const x = a[key], y = b[key];
    // scores as numbers, IDs as people read them ("mol-9" before "mol-10"), SMILES character by character
    const c = key === "score" ? x - y
      : key === "id" ? String(x).localeCompare(String(y), "en", { numeric: true })
      : (x < y ? -1 : x > y ? 1 : 0);
    return c !== 0 ? sign * c : a.rank - b.rank;
  });
}

function copyButton(text, what, label) {
  const b = el("button", { type: "button", class: "copy", "aria-label": "Copy " + what + " of " + label }, "Copy");
  b.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      b.textContent = "Copied";
    } catch (e) {
      b.textContent = "Copy failed";
    }
    setTimeout(() => { b.textContent = "Copy"; }, 1500);
  });
  return b;
}

function scoreBar(score) {
  const fill = el("div", {});
  fill.style.width = Math.round(score * 100) + "%";  // through the CSSOM: the page's policy allows no inline style
  return el("div", { class: "bar", "aria-hidden": "true" }, fill);
}

function moreLikeThis(h) {
  const b = el("button", { type: "button", class: "secondary more", "aria-label": "Search for molecules like " + h.id },
    "More like this");
  b.addEventListener("click", () => {
    $("smiles").value = h.smiles;
    $("file").value = "";
    editorSet(h.smiles);
    $("search-form").requestSubmit();
  });
  return b;
}

function renderBlock(r, container, gen) {
  const q = r.query;
  const block = el("section", { class: "query-block", "aria-label": queryLabel(q) });
  container.append(block);
  if (r.error) {
    block.classList.add("query-error");
    block.append(el("div", { class: "query-card query-error" },
      el("div", {},
        el("div", { class: "muted label" }, queryLabel(q)),
        q.smiles ? el("div", { class: "smi" }, q.smiles) : el("span", {}),
        el("div", { class: "error" }, "Not searched: " + r.error))));
    return;
  }
  // a query past the request's hit budget or time limit was cut or not searched at all
  const limit = { max_total_hits: "the request's hit budget", search_timeout: "the request's time limit" }[r.limit_reached];
  const summary = limit && r.count === 0
    ? "Not searched: the server stopped at " + limit + "; send fewer queries."
    : r.count === 0
    ? "No molecule reaches the minimum similarity."
    : fmt(r.count) + (r.count === 1 ? " hit" : " hits")
      + (limit ? " (more exist: the server stopped at " + limit + ")"
               : r.truncated ? " (more exist: raise the limit on hits or the minimum similarity)" : "")
      + " · search " + r.search_ms.toFixed(1) + " ms";
  const pic = el("div", { class: "qpic" }, el("span", { class: "wait" }, "drawing…"));
  block.append(el("div", { class: "query-card" }, pic,
    el("div", { class: "qtext" },
      el("div", { class: "muted label" }, queryLabel(q)),
      el("div", { class: "smi" }, q.smiles),
      el("div", { class: "summary" }, summary))));
  drawQuery(q.smiles, pic, gen);
  if (r.count === 0) {
    block.append(el("div", { class: "none" }, "Nothing found. Try a lower minimum similarity."));
    return;
  }
  const table = el("div", { class: "table-holder" });
  const pager = el("nav", { class: "pager", "aria-label": "Pages of hits" });
  block.append(table, pager);
  let page = 0;

  function show() {
    const hits = sortedHits(r.hits);
    const pages = Math.max(1, Math.ceil(hits.length / view.size));
    page = Math.min(page, pages - 1);
    const first = page * view.size;
    const rows = hits.slice(first, first + view.size);
    const head = el("tr", {}, el("th", { scope: "col" }, "#"), el("th", { scope: "col" }, "Structure"));
    for (const [key, title] of COLUMNS) {
      const active = view.sort === key;
      const b = el("button", { type: "button", class: "sort", "data-key": key },
        title, active ? (view.dir === "asc" ? " ▲" : " ▼") : "");
      b.addEventListener("click", () => {
        if (view.sort === key) view.dir = view.dir === "asc" ? "desc" : "asc";
        else { view.sort = key; view.dir = key === "score" ? "desc" : "asc"; }
        page = 0;
        writeAddress(false);
        show();
        const again = table.querySelector("button.sort[data-key='" + key + "']");
        if (again) again.focus();
      });
      head.append(el("th", { scope: "col", "aria-sort": active ? (view.dir === "asc" ? "ascending" : "descending") : "none" }, b));
    }
    head.append(el("th", { scope: "col" }, el("span", { class: "sr-only" }, "Actions")));
    const body = el("tbody", {});
    const pics = [];
    for (const h of rows) {
      const cell = el("td", { class: "pic" }, el("span", { class: "wait" }, "…"));
      pics.push([cell, h]);
      body.append(el("tr", {},
        el("td", { class: "rank", "data-label": "#" }, h.rank),
        cell,
        el("td", { class: "score", "data-label": "Similarity" }, el("span", { class: "val" }, h.score.toFixed(3)), scoreBar(h.score)),
        el("td", { class: "id", "data-label": "ID" }, el("span", { class: "val" }, h.id), copyButton(h.id, "ID", h.id)),
        el("td", { class: "smi", "data-label": "SMILES" }, el("span", { class: "val" }, h.smiles), copyButton(h.smiles, "SMILES", h.id)),
        el("td", { class: "act" }, moreLikeThis(h))));
    }
    table.replaceChildren(el("table", { class: "hits" }, el("thead", {}, head), body));
    // the pager
    const count = el("span", { class: "count", "aria-live": "polite" },
      "hits " + fmt(first + 1) + "–" + fmt(first + rows.length) + " of " + fmt(hits.length));
    const prev = el("button", { type: "button", class: "secondary prev" }, "‹ Previous");
    const next = el("button", { type: "button", class: "secondary next" }, "Next ›");
    prev.disabled = page === 0;
    next.disabled = page >= pages - 1;
    // the pager is drawn anew: keep the keyboard's place on the button pressed (or the other one at an end)
    const refocus = (which) => {
      const again = pager.querySelector("button." + which + ":not(:disabled)") || pager.querySelector(".pages button:not(:disabled)");
      if (again) again.focus();
    };
    prev.addEventListener("click", () => { page -= 1; show(); refocus("prev"); });
    next.addEventListener("click", () => { page += 1; show(); refocus("next"); });
    const size = el("select", { class: "size", "aria-label": "Hits per page" });
    for (const n of PAGE_SIZES) {
      const o = el("option", { value: String(n) }, n + " per page");
      if (n === view.size) o.selected = true;
      size.append(o);
    }
    size.addEventListener("change", () => {
      view.size = parseInt(size.value, 10);
      page = 0;
      writeAddress(false);
      show();
    });
    pager.replaceChildren(count, el("span", { class: "pages" }, prev, el("span", { class: "muted" }, "page " + (page + 1) + " of " + pages), next), size);
    // drawings for these rows only
    fetchDrawings(q.smiles, rows.map((h) => h.smiles), gen).then((ok) => {
      if (!ok) return;
      for (const [cell, h] of pics) {
        const url = drawings.get(q.smiles + "\n" + h.smiles);
        cell.replaceChildren(url ? el("img", { src: url, alt: "structure of " + h.id }) : el("span", { class: "muted" }, "(no drawing)"));
      }
    }).catch((e) => {
      for (const [cell] of pics) cell.replaceChildren(el("span", { class: "muted" }, "(no drawing)"));
    });
  }
  show();
}

// ---- searching ----

// The file goes to the server as it is (base64, so that a .gz file passes too) and is read there by the same
// readers as the command line's, which know its format from its name.
function readFileBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error("could not read " + file.name));
    reader.onload = () => { const url = reader.result; resolve(url.slice(url.indexOf(",") + 1)); };
    reader.readAsDataURL(file);
  });
}

async function search(ev, fromAddress) {
  if (ev) ev.preventDefault();
  const gen = ++generation;
  clearResults();  // a new search, or its error, never shows beside the old results
  const threshold = parseFloat($("threshold").value);
  const k = parseInt($("k").value, 10);
  if (!(threshold >= 0 && threshold <= 1)) { setStatus("The minimum similarity must lie between 0 and 1.", true); return; }
  if (!(k >= 1 && k <= limits.max_k)) { setStatus("Show between 1 and " + fmt(limits.max_k) + " hits.", true); return; }
  const weights = readWeights();
  if (weights === null) return;
  const file = $("file").files[0];
  let endpoint, body;
  if (file) {
    if (file.size * 4 / 3 + 1000 > limits.max_body_bytes) {
      setStatus(file.name + " is " + fmt(file.size) + " bytes; this server takes files up to about "
        + fmt(Math.floor((limits.max_body_bytes - 1000) * 3 / 4)) + " bytes.", true);
      return;
    }
    let content_base64;
    try { content_base64 = await readFileBase64(file); } catch (e) { setStatus(e.message, true); return; }
    endpoint = "api/search_file";
    body = { filename: file.name, content_base64, threshold, k, ...weights };
  } else {
    const smiles = $("smiles").value.trim();
    if (!smiles) { setStatus("Type a SMILES, draw a molecule, or choose a file of SMILES.", true); return; }
    // as a batch of one: a query that cannot be searched is answered in its own block, like a file's
    endpoint = "api/search_many";
    body = { queries: [smiles], threshold, k, ...weights };
  }
  if (!fromAddress) writeAddress(true);
  $("go").disabled = true;
  setStatus("Searching…", false);
  const t0 = performance.now();
  try {
    const data = await (await postJSON(endpoint, body)).json();
    if (gen !== generation) return;
    const results = data.results || [data];
    const out = $("results");
    out.replaceChildren();
    const hits = results.reduce((n, r) => n + r.count, 0);
    const skipped = results.filter((r) => r.error).length;
    const csv = el("button", { type: "button", class: "secondary", id: "csv" }, "Download CSV");
    csv.addEventListener("click", downloadCSV);
    out.append(el("div", { class: "toolbar" }, el("span", { class: "similarity", id: "similarity-used" },
      "Scored by " + similarityText(data)), legend(), csv));
    for (const r of results) renderBlock(r, out, gen);
    lastRequest = [endpoint, body];
    if (results.length === 1 && results[0].error) {
      setStatus("The query was not searched: " + results[0].error, true);
      return;
    }
    setStatus(results.length + (results.length === 1 ? " query, " : " queries, ")
      + (skipped ? skipped + " not searched (see their blocks), " : "") + fmt(hits) + " hits in "
      + data.elapsed_ms.toFixed(1) + " ms on the server (" + Math.round(performance.now() - t0) + " ms with transfer).", false);
  } catch (e) {
    if (gen !== generation) return;
    clearResults();
    setStatus(e.message, true);
  } finally {
    if (gen === generation) $("go").disabled = false;
  }
}

function legend() {
  if (!info) return el("span", {});
  const kind = info.fingerprint && info.fingerprint.fingerprint;
  return info.shared_atoms_marked
    ? el("span", { class: "legend" }, el("span", { class: "swatch", "aria-hidden": "true" }),
      "green: atoms " + (SPANNING.includes(kind) ? "at least half" : "all") + " of whose " + kind
        + " fingerprint bits the query sets too")
    : el("span", { class: "legend" }, "Shared atoms are not marked: this database does not say how its fingerprints were made.");
}

async function downloadCSV() {
  if (!lastRequest) return;
  const [endpoint, body] = lastRequest;
  try {
    const blob = await (await postJSON(endpoint, { ...body, format: "csv" })).blob();
    const a = el("a", { href: URL.createObjectURL(blob), download: "kestrel_hits.csv" });
    document.body.append(a);
    a.click();
    a.remove();
  } catch (e) {
    setStatus(e.message, true);
  }
}

// ---- the structure editor (a frame of its own, loaded when asked for) ----

let editorFrame = null;
let editorReady = false;
let typing = null;

function editorSet(smiles) {
  if (editorFrame && editorReady) {
    editorFrame.contentWindow.postMessage({ type: "kestrel-set", smiles }, window.location.origin);
  }
}

function toggleEditor() {
  const panel = $("editor-panel");
  const open = panel.hidden;
  panel.hidden = !open;
  $("draw").setAttribute("aria-expanded", String(open));
  $("draw").textContent = open ? "Hide drawing" : "Draw";
  if (!open || editorFrame) return;
  if (info && info.editor === false) {
    $("editor-note").textContent = "The structure editor is not installed on this server (pip install ipyketcher); "
      + "type a SMILES instead.";
    return;
  }
  $("editor-note").textContent = "Loading the structure editor…";
  editorFrame = el("iframe", { src: "editor", title: "Structure editor", id: "editor-frame" });
  panel.append(editorFrame);
}

window.addEventListener("message", (ev) => {
  if (ev.origin !== window.location.origin || !editorFrame || ev.source !== editorFrame.contentWindow) return;
  const m = ev.data || {};
  if (m.type === "kestrel-ready") {
    editorReady = true;
    $("editor-note").textContent = "Draw the query: its SMILES fills the box above, and typing a SMILES redraws it.";
    editorSet($("smiles").value.trim());
  } else if (m.type === "kestrel-drawn") {
    $("smiles").value = String(m.smiles || "");
    $("file").value = "";
  } else if (m.type === "kestrel-editor-failed") {
    $("editor-note").textContent = "The structure editor is not available (" + m.message + "); type a SMILES instead.";
  }
});

async function loadInfo() {
  try {
    info = await (await fetch("api/info")).json();
    limits = info.limits;
    $("k").max = String(limits.max_k);
    if (!(parseInt($("k").value, 10) <= limits.max_k)) $("k").value = String(limits.max_k);
    $("dbinfo").textContent = fmt(info.molecules) + " molecules · " + info.description;
  } catch (e) {
    $("dbinfo").textContent = "Database information unavailable: " + e.message;
  }
}

document.addEventListener("DOMContentLoaded", async () => {
  $("search-form").addEventListener("submit", (ev) => search(ev, false));
  $("file").addEventListener("change", () => { if ($("file").files[0]) $("smiles").value = ""; });
  $("smiles").addEventListener("input", () => {
    $("file").value = "";
    clearTimeout(typing);
    typing = setTimeout(() => editorSet($("smiles").value.trim()), 300);
  });
  $("draw").addEventListener("click", toggleEditor);
  $("similarity").addEventListener("change", showWeights);
  for (const b of document.querySelectorAll("button.example")) {
    b.addEventListener("click", () => {
      $("smiles").value = b.dataset.smiles;
      $("file").value = "";
      editorSet(b.dataset.smiles);
      $("search-form").requestSubmit();
    });
  }
  window.addEventListener("popstate", () => {
    if (readAddress()) search(null, true); else { clearResults(); setStatus("", false); }
  });
  await loadInfo();
  if (readAddress()) search(null, true);
});
