// The structure editor's frame: Ketcher (from the installed ipyketcher package, served by this server) with a
// small stand-in for the notebook model it expects. The search page talks to this frame by messages only:
//   page -> frame  {type: "kestrel-set", smiles}    draw this SMILES ("" clears)
//   frame -> page  {type: "kestrel-ready"}          the editor is ready
//                  {type: "kestrel-drawn", smiles}  the user changed the drawing; its SMILES
//                  {type: "kestrel-editor-failed", message}
"use strict";

const status = document.getElementById("editor-status");
const origin = window.location.origin;
let ketcher = null;
let setting = 0;        // drawings the page asked for that are under way: their change events are not sent back
let userDrew = false;   // the user pressed a key or a pointer in the editor since the page's last drawing

function tell(message) { window.parent.postMessage(message, origin); }

// The model the widget reads and writes (anywidget's interface: get, set, on, off, save_changes, send).
const state = { initial_molecule: "", return_formats: ["smiles"], height: "100vh", smiles: "" };
const listeners = new Map();
const model = {
  get: (key) => state[key],
  set(key, value) {
    const old = state[key];
    state[key] = value;
    if (old !== value) for (const f of listeners.get("change:" + key) || []) f({ new: value, old });
  },
  save_changes() {},
  send() {},
  on(event, f) { if (!listeners.has(event)) listeners.set(event, []); listeners.get(event).push(f); },
  off(event, f) {
    if (!event) { listeners.clear(); return; }
    listeners.set(event, (listeners.get(event) || []).filter((g) => f && g !== f));
  },
};

model.on("change:smiles", () => {
  if (!ketcher || setting || !userDrew) return;
  tell({ type: "kestrel-drawn", smiles: state.smiles || "" });
});
for (const name of ["pointerdown", "keydown"]) {
  document.addEventListener(name, () => { userDrew = true; }, true);
}

async function draw(smiles) {
  if (!ketcher) return;
  setting += 1;
  userDrew = false;
  try {
    if (smiles) await ketcher.setMolecule(smiles); else ketcher.editor.clear();
    status.textContent = "";
  } catch (e) {
    status.textContent = "This SMILES cannot be drawn.";
  } finally {
    // the editor reports the change a moment after the drawing
    setTimeout(() => { setting -= 1; }, 300);
  }
}

window.addEventListener("message", (ev) => {
  if (ev.origin !== origin || ev.source !== window.parent || !ev.data) return;
  if (ev.data.type === "kestrel-set") draw(String(ev.data.smiles || ""));
});

async function start() {
  try {
    const mod = await import("../editor-assets/ketcher.js");
    let widget = mod.default;
    if (typeof widget === "function" && !widget.render) widget = await widget();
    const render = widget.render || widget;
    await render({ model, el: document.getElementById("editor"), experimental: {} });
    for (let i = 0; i < 600 && !(window.ketcher && window.ketcher.editor); i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    if (!window.ketcher) throw new Error("the editor did not start");
    ketcher = window.ketcher;
    status.textContent = "";
    tell({ type: "kestrel-ready" });
  } catch (e) {
    status.textContent = "The structure editor is not available: " + e.message;
    tell({ type: "kestrel-editor-failed", message: String(e.message || e) });
  }
}

start();
