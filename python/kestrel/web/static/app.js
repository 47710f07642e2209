// The search page. Every text from the server (IDs, SMILES, messages) goes into the page through textContent,
// never as HTML, and drawings are shown as <img> data URLs, where no script can run.
"use strict";

const $ = (id) => document.getElementById(id);
let limits = { max_k: 1000, max_queries: 1000, max_body_bytes: 1000000 };
let lastRequest = null;  // [endpoint, body] of the results on screen, for the CSV download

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

function picture(dataUrl, alt) {
  return dataUrl ? el("img", { src: dataUrl, alt: alt }) : el("span", { class: "muted" }, "(no drawing)");
}

function queryLabel(q) {
  const where = q.line ? "line " + q.line : q.record ? "record " + q.record : "";
  return ["Query", where, q.id].filter((x) => x).join(" · ");
}

function renderError(r, container) {
  const q = r.query;
  container.append(el("div", { class: "query-card query-error" },
    el("div", {},
      el("div", { class: "muted" }, queryLabel(q)),
      q.smiles ? el("div", { class: "smi" }, q.smiles) : el("span", {}),
      el("div", { class: "error" }, "Not searched: " + r.error))));
}

function renderResult(r, container) {
  if (r.error) { renderError(r, container); return; }
  const q = r.query;
  // a query past the request's hit budget or time limit was cut or not searched at all
  const limit = { max_total_hits: "the request's hit budget", search_timeout: "the request's time limit" }[r.limit_reached];
  const summary = limit && r.count === 0
    ? "Not searched: the server stopped at " + limit + "; send fewer queries."
    : r.count === 0
    ? "No molecule reaches the minimum similarity."
    : r.count + (r.count === 1 ? " hit" : " hits")
      + (limit ? " (more exist: the server stopped at " + limit + ")"
               : r.truncated ? " (more exist: raise the minimum similarity)" : "")
      + " · search " + r.search_ms.toFixed(1) + " ms";
  container.append(el("div", { class: "query-card" },
    picture(q.depiction, "query structure"),
    el("div", {},
      el("div", { class: "muted" }, queryLabel(q)),
      el("div", { class: "smi" }, q.smiles),
      el("div", { class: "summary" }, summary))));
  if (r.count === 0) {
    container.append(el("div", { class: "none" }, "Nothing found. Try a lower minimum similarity."));
    return;
  }
  const body = el("tbody", {});
  for (const h of r.hits) {
    body.append(el("tr", {},
      el("td", { class: "rank" }, h.rank),
      el("td", { class: "pic" }, picture(h.depiction, "structure of " + h.id)),
      el("td", { class: "id" }, h.id),
      el("td", { class: "score" }, h.score.toFixed(3),
        scoreBar(h.score)),
      el("td", { class: "smi" }, h.smiles)));
  }
  container.append(el("table", { class: "hits" },
    el("thead", {}, el("tr", {},
      el("th", {}, "#"), el("th", {}, "Structure"), el("th", {}, "ID"),
      el("th", {}, "Similarity"), el("th", {}, "SMILES"))),
    body));
}

function scoreBar(score) {
  const fill = el("div", {});
  fill.style.width = Math.round(score * 100) + "%";  // through the CSSOM: the page's policy allows no inline style
  return el("div", { class: "bar" }, fill);
}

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

async function search(ev) {
  ev.preventDefault();
  const threshold = parseFloat($("threshold").value);
  const k = parseInt($("k").value, 10);
  if (!(threshold >= 0 && threshold <= 1)) { setStatus("The minimum similarity must lie between 0 and 1.", true); return; }
  if (!(k >= 1 && k <= limits.max_k)) { setStatus("Show between 1 and " + limits.max_k + " hits.", true); return; }
  const file = $("file").files[0];
  let endpoint, body;
  if (file) {
    if (file.size * 4 / 3 + 1000 > limits.max_body_bytes) {
      setStatus(file.name + " is " + file.size.toLocaleString("en") + " bytes; this server takes files up to about "
        + Math.floor((limits.max_body_bytes - 1000) * 3 / 4).toLocaleString("en") + " bytes.", true);
      return;
    }
    let content_base64;
    try { content_base64 = await readFileBase64(file); } catch (e) { setStatus(e.message, true); return; }
    endpoint = "api/search_file";
    body = { filename: file.name, content_base64, threshold, k, depict: true };
  } else {
    const smiles = $("smiles").value.trim();
    if (!smiles) { setStatus("Type a SMILES, or choose a file of SMILES.", true); return; }
    endpoint = "api/search";
    body = { smiles, threshold, k, depict: true };
  }
  $("go").disabled = true;
  setStatus("Searching…", false);
  const t0 = performance.now();
  try {
    const data = await (await postJSON(endpoint, body)).json();
    const results = data.results || [data];
    const out = $("results");
    out.replaceChildren();
    const hits = results.reduce((n, r) => n + r.count, 0);
    const skipped = results.filter((r) => r.error).length;
    const csv = el("button", { type: "button", class: "secondary", id: "csv" }, "Download CSV");
    csv.addEventListener("click", downloadCSV);
    const legend = results.some((r) => r.shared_atoms_marked)
      ? el("span", { class: "legend" }, el("span", { class: "swatch" }),
        "atoms whose surroundings (up to the fingerprint radius) also occur in the query")
      : el("span", {});
    out.append(el("div", { class: "toolbar" }, legend, csv));
    for (const r of results) renderResult(r, out);
    lastRequest = [endpoint, body];
    setStatus(results.length + (results.length === 1 ? " query, " : " queries, ")
      + (skipped ? skipped + " not searched (see their blocks), " : "") + hits + " hits in "
      + data.elapsed_ms.toFixed(1) + " ms on the server (" + Math.round(performance.now() - t0) + " ms with drawing and transfer).", false);
  } catch (e) {
    setStatus(e.message, true);
  } finally {
    $("go").disabled = false;
  }
}

async function downloadCSV() {
  if (!lastRequest) return;
  const [endpoint, body] = lastRequest;
  try {
    const blob = await (await postJSON(endpoint, { ...body, depict: false, format: "csv" })).blob();
    const a = el("a", { href: URL.createObjectURL(blob), download: "kestrel_hits.csv" });
    document.body.append(a);
    a.click();
    a.remove();
  } catch (e) {
    setStatus(e.message, true);
  }
}

async function loadInfo() {
  try {
    const info = await (await fetch("api/info")).json();
    limits = info.limits;
    $("k").max = String(limits.max_k);
    $("dbinfo").textContent = info.molecules.toLocaleString("en") + " molecules · " + info.description;
  } catch (e) {
    $("dbinfo").textContent = "Database information unavailable: " + e.message;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  $("search-form").addEventListener("submit", search);
  $("file").addEventListener("change", () => { if ($("file").files[0]) $("smiles").value = ""; });
  $("smiles").addEventListener("input", () => { $("file").value = ""; });
  for (const b of document.querySelectorAll("button.example")) {
    b.addEventListener("click", () => {
      $("smiles").value = b.dataset.smiles;
      $("file").value = "";
      $("search-form").requestSubmit();
    });
  }
  loadInfo();
});
