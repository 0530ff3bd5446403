// The dashboard's page: reads the JSON API and draws it with DOM calls only (every text the
// API returns, file and app names included, is set as textContent, never as markup).
"use strict";

const sections = ["insights", "sources", "proposals", "settings", "sensitive"];
let settingsData = null;
let basesTimer = null;

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key === "class") node.className = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

function say(text) { document.getElementById("status").textContent = text; }

function problem(text) {
  const node = document.getElementById("problem");
  node.textContent = text || "";
  node.hidden = !text;
}

async function api(method, path, body) {
  const options = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    throw new Error((data && data.error) || ("The dashboard answered " + response.status + "."));
  }
  return data;
}

function count(n) { return n === null || n === undefined ? "–" : Number(n).toLocaleString(); }

function when(iso) {
  const date = new Date(iso);
  return isNaN(date) ? iso : date.toLocaleString();
}

function fileName(path) {
  const parts = String(path).split("/");
  return parts[parts.length - 1] || path;
}

// ---- Insights -----------------------------------------------------------------------------

async function showInsights() {
  const days = document.getElementById("days").value;
  const data = await api("GET", "/api/insights?days=" + encodeURIComponent(days));
  const totals = clear(document.getElementById("totals"));
  const cards = [["Calls", data.totals.calls], ["Documents read", data.totals.documents],
                 ["Tokens read", data.totals.tokens_read], ["Tokens sent", data.totals.tokens_sent],
                 ["Identifiers hidden", data.totals.hidden]];
  for (const [label, value] of cards) {
    totals.append(el("div", { class: "card" }, el("div", { class: "value" }, count(value)),
                     el("div", { class: "label" }, label)));
  }
  if (!data.ledger_found) {
    totals.append(el("p", { class: "note" }, "No activity ledger yet at " + data.ledger +
                     ": nothing has been recorded."));
  }
  for (const [id, chart] of [["chart-calls-day", "calls-by-day"], ["chart-calls-app", "calls-by-app"],
                             ["chart-documents-day", "documents-by-day"],
                             ["chart-tokens-day", "tokens-by-day"]]) {
    document.getElementById(id).src = "/charts/" + chart + ".svg?days=" + encodeURIComponent(days) +
                                      "&t=" + Date.now();
  }
  const apps = clear(document.querySelector("#apps tbody"));
  for (const app of data.by_app) {
    apps.append(el("tr", {}, el("td", {}, app.app), el("td", {}, count(app.calls)),
                   el("td", {}, count(app.documents)), el("td", {}, count(app.tokens_read)),
                   el("td", {}, count(app.tokens_sent))));
  }
  if (!data.by_app.length) apps.append(el("tr", {}, el("td", { class: "empty", colspan: "5" }, "No calls in these days.")));
  const hidden = clear(document.querySelector("#hidden tbody"));
  const categories = Object.entries(data.hidden_by_category);
  for (const [category, n] of categories) {
    hidden.append(el("tr", {}, el("td", {}, category), el("td", {}, count(n))));
  }
  if (!categories.length) hidden.append(el("tr", {}, el("td", { class: "empty", colspan: "2" }, "No identifiers were hidden in these days.")));
  const latest = clear(document.querySelector("#latest tbody"));
  for (const call of data.latest) {
    const docs = el("td", {});
    call.documents.forEach((path, i) => {
      if (i) docs.append(", ");
      docs.append(el("span", { title: path }, fileName(path)));
    });
    if (call.question) docs.append(el("div", { class: "meta" }, "“" + call.question + "”" + (call.base ? " in " + call.base : "")));
    const hiddenText = Object.entries(call.hidden).map(([k, v]) => k + " " + v).join(", ");
    latest.append(el("tr", {}, el("td", {}, when(call.at)), el("td", {}, call.app),
                     el("td", {}, call.tool || call.kind), docs, el("td", {}, call.match_quality || "–"),
                     el("td", {}, count(call.tokens_read) + " → " + count(call.tokens_sent)),
                     el("td", {}, hiddenText || "–")));
  }
  if (!data.latest.length) latest.append(el("tr", {}, el("td", { class: "empty", colspan: "7" }, "No calls in these days.")));
}

// ---- Sources ------------------------------------------------------------------------------

async function act(method, path, body, done) {
  problem("");
  try {
    await api(method, path, body);
    say(done);
  } catch (error) {
    problem(error.message);
  }
}

function baseCard(base) {
  const id = encodeURIComponent(base.id);
  const card = el("div", { class: "base", "data-base": base.name });
  card.append(el("h3", {}, base.name));
  const facts = [count(base.documents) + " documents"];
  if (base.indexed) {
    facts.push(count(base.documents_indexed) + " indexed", "last indexed " + when(base.indexed_at));
  } else {
    facts.push("not indexed yet");
  }
  facts.push(count(base.skipped_count) + " skipped");
  card.append(el("div", { class: "meta" }, facts.join(" · ")));
  const paths = el("ul", { class: "paths" });
  for (const path of base.paths) paths.append(el("li", {}, path));
  card.append(paths);
  if (base.indexing) {
    const line = el("div", { class: "indexing" }, "Indexing now: " + count(base.indexing.done) + " of " +
                    count(base.indexing.total) + " " + (base.indexing.phase || "") + " ");
    line.append(el("progress", { max: String(Math.max(1, base.indexing.total)), value: String(base.indexing.done) }));
    card.append(line);
  } else if (base.last_build) {
    card.append(el("div", { class: "meta" }, "Last build from here: " + base.last_build));
  }
  if (base.skipped.length) {
    const details = el("details", {}, el("summary", {}, "Skipped files"));
    const list = el("ul", {});
    for (const s of base.skipped) list.append(el("li", {}, s.file + ": " + s.reason));
    details.append(list);
    card.append(details);
  }
  const actions = el("div", { class: "actions" });
  if (base.indexing && base.indexing.by_dashboard) {
    actions.append(el("button", { onclick: () => act("POST", "/api/bases/" + id + "/stop", {}, "Stopping the build of " + base.name + ".").then(showSources) }, "Stop indexing"));
  } else if (!base.indexing) {
    actions.append(el("button", { class: "primary", onclick: () => act("POST", "/api/bases/" + id + "/reindex", {}, "Indexing " + base.name + ".").then(showSources) }, "Re-index"));
  }
  actions.append(el("button", { onclick: () => {
    const name = window.prompt("New name for " + base.name, base.name);
    if (name) act("POST", "/api/bases/" + id + "/rename", { name }, "Renamed.").then(showSources);
  } }, "Rename"));
  actions.append(el("button", { onclick: () => {
    if (window.confirm("Remove the base " + base.name + " and its index? Its documents stay.")) {
      act("DELETE", "/api/bases/" + id, undefined, "Removed " + base.name + ".").then(showSources);
    }
  } }, "Remove"));
  card.append(actions);
  return card;
}

async function showSources() {
  const data = await api("GET", "/api/bases");
  const list = clear(document.getElementById("bases"));
  for (const base of data.bases) list.append(baseCard(base));
  if (!data.bases.length) list.append(el("p", { class: "note" }, "No bases yet. Add one below."));
  clearTimeout(basesTimer);
  if (data.bases.some((b) => b.indexing) && current() === "sources") {
    basesTimer = setTimeout(() => showSources().catch((e) => problem(e.message)), 2000);
  }
}

// ---- Proposals ----------------------------------------------------------------------------

async function showProposals() {
  const data = await api("GET", "/api/proposals");
  const list = clear(document.getElementById("proposal-list"));
  for (const p of data.proposals) {
    const id = encodeURIComponent(p.id);
    const card = el("div", { class: "proposal", "data-proposal": p.name });
    card.append(el("h3", {}, p.name));
    card.append(el("div", { class: "meta" }, "From " + (p.client || "an AI app") + ", " + when(p.proposed_at)));
    if (p.description) card.append(el("p", {}, p.description));
    if (p.reason) card.append(el("p", { class: "meta" }, "Why: " + p.reason));
    const paths = el("ul", { class: "paths" });
    for (const path of p.paths) paths.append(el("li", {}, path));
    card.append(paths);
    card.append(el("div", { class: "actions" },
      el("button", { class: "primary", onclick: () => act("POST", "/api/proposals/" + id + "/approve", {}, "Approved " + p.name + "; its index is being built.").then(showProposals) }, "Approve"),
      el("button", { onclick: () => act("POST", "/api/proposals/" + id + "/decline", {}, "Declined " + p.name + ".").then(showProposals) }, "Decline")));
    list.append(card);
  }
  if (!data.proposals.length) list.append(el("p", { class: "note" }, "No proposals are waiting."));
}

// ---- Settings and sensitive values ---------------------------------------------------------

async function save(changes) {
  problem("");
  try {
    settingsData = await api("PUT", "/api/settings", changes);
    say("Saved " + Object.keys(changes).join(", ") + ".");
  } catch (error) {
    problem(error.message);
  }
  drawSettings();
}

const settingLabels = {
  reviewBeforeCopying: "Review before copying into a chat (browser extension)",
  highAccuracyFloor: "High-accuracy answerability check",
  aiOrganizeBases: "Let AI apps propose bases",
  judgeEndpoint: "Judge endpoint (a local chat endpoint, e.g. http://127.0.0.1:8080)",
  judgeModel: "Judge model",
  extensionDevIDs: "Extension developer IDs (comma-separated)",
};

function drawSettings() {
  if (!settingsData) return;
  const values = settingsData.values;
  document.getElementById("prefs-path").textContent = settingsData.path;
  const fields = clear(document.getElementById("setting-fields"));
  for (const key of ["aiOrganizeBases", "reviewBeforeCopying", "highAccuracyFloor"]) {
    const box = el("input", { type: "checkbox", id: "setting-" + key });
    box.checked = !!values[key];
    box.addEventListener("change", () => save({ [key]: box.checked }));
    fields.append(el("label", {}, box, " " + settingLabels[key]));
  }
  for (const key of ["judgeEndpoint", "judgeModel", "extensionDevIDs"]) {
    const input = el("input", { type: "text", id: "setting-" + key });
    const value = values[key];
    input.value = Array.isArray(value) ? value.join(", ") : (value || "");
    input.addEventListener("change", () => {
      const text = input.value.trim();
      if (key === "extensionDevIDs") {
        save({ [key]: text ? text.split(",").map((s) => s.trim()).filter(Boolean) : null });
      } else {
        save({ [key]: text || null });
      }
    });
    fields.append(el("label", {}, settingLabels[key], input));
  }
  const style = clear(document.getElementById("placeholder-style"));
  for (const name of settingsData.placeholder_styles) {
    const option = el("option", { value: name }, name === "labeled" ? "labeled ([SSN 1])" : "last 4 digits");
    option.selected = values.placeholderStyle === name;
    style.append(option);
  }
  const rows = clear(document.querySelector("#categories tbody"));
  for (const c of settingsData.categories) {
    const select = el("select", { "data-category": c.category });
    for (const action of settingsData.actions) {
      const option = el("option", { value: action }, action);
      option.selected = c.action === action;
      select.append(option);
    }
    select.addEventListener("change", () => {
      const rules = Object.assign({}, values.sensitiveRules, { [c.category]: select.value });
      save({ sensitiveRules: rules });
    });
    rows.append(el("tr", {}, el("td", {}, c.category), el("td", {}, c.label), el("td", {}, select),
                   el("td", {}, c.default)));
  }
}

async function showSettings() {
  settingsData = await api("GET", "/api/settings");
  drawSettings();
}

// ---- Sections -----------------------------------------------------------------------------

function current() {
  const name = location.hash.replace("#", "");
  return sections.includes(name) ? name : "insights";
}

const loaders = { insights: showInsights, sources: showSources, proposals: showProposals,
                  settings: showSettings, sensitive: showSettings };

async function show() {
  const name = current();
  for (const s of sections) document.getElementById(s).classList.toggle("current", s === name);
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("current", a.dataset.section === name);
  problem("");
  try {
    await loaders[name]();
    document.body.dataset.loaded = name;
  } catch (error) {
    problem(error.message);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("days").addEventListener("change", show);
  document.getElementById("placeholder-style").addEventListener("change", (event) => save({ placeholderStyle: event.target.value }));
  document.getElementById("add-base").addEventListener("submit", (event) => {
    event.preventDefault();
    const name = document.getElementById("add-name").value;
    const paths = document.getElementById("add-paths").value.split("\n").map((s) => s.trim()).filter(Boolean);
    act("POST", "/api/bases", { name, paths }, "Added " + name + ". Re-index it to search it.").then(showSources);
  });
  window.addEventListener("hashchange", show);
  show();
});
