// SPDX-License-Identifier: MIT
// The panel page: builds one section per unit, follows the live feed and sends commands.
"use strict";

const unitsElement = document.getElementById("units");
const messageElement = document.getElementById("message");
const linkElement = document.getElementById("link");
const sections = new Map();  // unit number -> { element, parts }
let upgradeAllowed = false;
let frameTimes = [];

function make(tag, attributes, children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === "text") element.textContent = value;
    else element.setAttribute(name, value);
  }
  for (const child of children || []) element.append(child);
  return element;
}

function showMessage(text) {
  messageElement.textContent = text || "";
}

async function send(method, path, body) {
  const request = { method, headers: {} };
  if (body !== undefined) {
    request.headers["Content-Type"] = "application/json";
    request.body = JSON.stringify(body);
  }
  try {
    const response = await fetch(path, request);
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      showMessage(answer.error || ("the panel answered " + response.status));
      return;
    }
    showMessage("");
    if (answer.unit) render(answer, false);
  } catch (error) {
    showMessage("the panel cannot be reached: " + error.message);
  }
}

function hex(value, digits) {
  return "0x" + value.toString(16).toUpperCase().padStart(digits, "0");
}

function buildUnit(number) {
  const id = (rest) => "u" + number + "-" + rest;
  const base = "/api/units/" + number;
  const parts = { lamps: [], switches: [], counters: [] };

  const state = make("span", { class: "state", id: id("state"), text: "not checked yet" });
  const firmware = make("p", { class: "firmware", id: id("firmware"), text: "firmware unknown" });
  const note = make("p", { class: "note", id: id("note") });

  const ports = [];
  for (const port of [1, 0]) {
    const lamps = [];
    for (let bit = port * 8 + 7; bit >= port * 8; bit--) {
      const lamp = make("span", { class: "lamp", id: id("in-" + bit), title: "input " + bit,
                                  text: String(bit) });
      parts.lamps[bit] = lamp;
      lamps.push(lamp);
    }
    ports.push(make("div", { class: "port" },
                    [make("span", { class: "port-name", text: "port " + port }), ...lamps]));
  }
  const dinText = make("span", { class: "value", id: id("din"), text: "-" });

  const switches = [];
  for (let bit = 7; bit >= 0; bit--) {
    const button = make("button", { class: "switch", id: id("out-" + bit),
                                    title: "output " + bit, "aria-pressed": "false",
                                    text: String(bit) });
    button.addEventListener("click", () => {
      const on = button.getAttribute("aria-pressed") !== "true";
      send("PUT", base + "/dout/" + bit, { on });
    });
    parts.switches[bit] = button;
    switches.push(button);
  }
  const doutHex = make("span", { class: "value", id: id("dout-hex"), text: "-" });
  const doutBits = make("span", { class: "value", id: id("dout-bits"), text: "-" });

  const defaultText = make("span", { class: "value", id: id("default"), text: "unknown" });
  const defaultInput = make("input", { id: id("default-input"), placeholder: "0x00",
                                       "aria-label": "default output byte of unit " + number });
  const defaultSet = make("button", { id: id("default-set"), text: "Set default" });
  const setDefault = () => send("PUT", base + "/default", { value: defaultInput.value.trim() });
  defaultSet.addEventListener("click", setDefault);
  defaultInput.addEventListener("keydown", (event) => { if (event.key === "Enter") setDefault(); });

  const counterRows = [];
  for (const counter of [0, 1]) {
    const value = make("span", { class: "count", id: id("cnt-" + counter + "-value"), text: "-" });
    const settings = make("span", { class: "settings", id: id("cnt-" + counter + "-settings") });
    const buttons = [];
    const actions = [["reset", "Reset"], ["start", "Start"], ["stop", "Stop"],
                     ["restart", "Restart"], ["edge-rising", "Rising"], ["edge-falling", "Falling"],
                     ["edge-both", "Both edges"], ["debounce-on", "Debounce on"],
                     ["debounce-off", "Debounce off"]];
    for (const [action, label] of actions) {
      const button = make("button", { id: id("cnt-" + counter + "-" + action), text: label });
      button.addEventListener("click",
                              () => send("POST", base + "/counters/" + counter + "/" + action));
      buttons.push(button);
    }
    parts.counters[counter] = { value, settings, buttons };
    counterRows.push(make("div", { class: "counter" }, [
      make("div", { class: "row" }, [make("strong", { text: "Counter " + counter }), value,
                                     settings]),
      make("div", { class: "row" }, buttons),
    ]));
  }

  const upgrade = make("button", { id: id("upgrade"), text: "Request firmware upgrade…" });
  upgrade.addEventListener("click", () => {
    if (window.confirm("Ask unit " + number + " to start its firmware upgrade? The board " +
                       "leaves normal operation until it has been upgraded.")) {
      send("POST", base + "/upgrade", { confirm: true });
    }
  });
  const upgradeRow = make("div", { class: "upgrade", hidden: "" }, [upgrade]);

  const element = make("section", { class: "unit", id: "unit-" + number,
                                    "data-state": "unchecked" }, [
    make("h2", {}, [make("span", { text: "Unit " + number }), state]),
    firmware, note,
    make("div", { class: "live" }, [
      make("h3", {}, [make("span", { text: "Inputs" }), dinText]), ...ports,
      make("h3", {}, [make("span", { text: "Outputs" }), doutHex, doutBits]),
      make("div", { class: "port" }, [make("span", { class: "port-name", text: "bits" }),
                                      ...switches]),
      make("div", { class: "row" }, [make("span", { text: "Default byte:" }), defaultText,
                                     defaultInput, defaultSet]),
      make("h3", { text: "Counters" }), ...counterRows,
      upgradeRow,
    ]),
  ]);
  Object.assign(parts, { state, firmware, note, dinText, doutHex, doutBits, defaultText,
                         defaultInput, defaultSet, upgrade, upgradeRow });
  unitsElement.append(element);
  return { element, parts };
}

// A setting the board does not report: shown when set through the service, else "unknown".
function known(value, show, name) {
  if (value === null || value === undefined) return name ? name + " unknown" : "unknown";
  return show(value);
}

function render(unit) {
  let section = sections.get(unit.unit);
  if (!section) {
    section = buildUnit(unit.unit);
    sections.set(unit.unit, section);
  }
  const { element, parts } = section;
  const present = unit.state === "present";
  element.setAttribute("data-state", unit.state);
  parts.state.textContent = unit.stateText;
  parts.note.textContent = unit.readError ? "last reading failed: " + unit.readError : "";
  parts.firmware.textContent = unit.firmware.version === null ? "firmware unknown"
      : "firmware " + unit.firmware.version + " (" + unit.firmware.detail + ")";

  for (let bit = 0; bit < 16; bit++) {
    const on = unit.din !== null && ((unit.din >> bit) & 1) === 1;
    parts.lamps[bit].classList.toggle("on", on);
  }
  parts.dinText.textContent = unit.din === null ? "-" : unit.dinHex + " " + unit.dinBits;
  for (let bit = 0; bit < 8; bit++) {
    const on = unit.dout !== null && ((unit.dout >> bit) & 1) === 1;
    parts.switches[bit].classList.toggle("on", on);
    parts.switches[bit].setAttribute("aria-pressed", on ? "true" : "false");
    parts.switches[bit].disabled = !present;
  }
  parts.doutHex.textContent = unit.dout === null ? "-" : unit.doutHex;
  parts.doutBits.textContent = unit.dout === null ? "" : unit.doutBits;
  parts.defaultText.textContent = unit.default === null
      ? "unknown (not set through the service)"
      : unit.defaultHex + " " + unit.default.toString(2).padStart(8, "0") + " (as set through the service)";
  parts.defaultSet.disabled = !present;

  for (const counter of unit.counters) {
    const view = parts.counters[counter.counter];
    view.value.textContent = counter.value === null ? "-" : String(counter.value);
    const running = known(counter.running, (r) => (r ? "running" : "stopped"), "run state");
    const edge = known(counter.edge, (e) => (e === "both" ? "both edges" : e + " edge"), "edge");
    const debounce = known(counter.debounce, (d) => (d ? "on" : "off"), "");
    const anyKnown = [counter.running, counter.edge, counter.debounce].some((v) => v !== null);
    view.settings.textContent = running + " · " + edge + " · debounce " + debounce +
        (anyKnown ? " (as set through the service)" : " (not reported by the board)");
    for (const button of view.buttons) button.disabled = !present;
  }
  parts.upgradeRow.hidden = !upgradeAllowed;
  parts.upgrade.disabled = !present;
}

function renderAll(body) {
  upgradeAllowed = body.upgradeAllowed;
  for (const unit of body.units) render(unit);
  const now = performance.now();
  frameTimes.push(now);
  frameTimes = frameTimes.filter((time) => now - time <= 1000);
  linkElement.textContent = "live · " + frameTimes.length + " changes/s";
  linkElement.classList.remove("lost");
}

async function explainLostLink() {
  linkElement.classList.add("lost");
  if (feed.readyState === EventSource.CLOSED) {
    // The panel refused the feed (too many pages open, or the token): no retry follows.
    linkElement.textContent = "not live: reload the page to try again";
  } else {
    linkElement.textContent = "connection lost, retrying…";
  }
  try {
    const response = await fetch("/api/units");
    if (!response.ok) {
      const answer = await response.json().catch(() => ({}));
      showMessage(answer.error || ("the panel answered " + response.status));
    }
  } catch (error) {
    showMessage("the panel cannot be reached");
  }
}

const feed = new EventSource("/api/events");
feed.onmessage = (event) => renderAll(JSON.parse(event.data));
feed.onerror = explainLostLink;
