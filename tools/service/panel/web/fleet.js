// SPDX-License-Identifier: MIT
// The fleet page: one card per machine below the prefix, kept up to date from the service's
// fleet feed (the whole fleet first, then what changed), searchable by name; a machine's
// outputs are switches only where the service allows driving them.
"use strict";

const machinesElement = document.getElementById("machines");
const messageElement = document.getElementById("message");
const linkElement = document.getElementById("link");
const countElement = document.getElementById("count");
const searchElement = document.getElementById("search");
const cards = new Map();  // machine id -> { element, status, units: Map unit -> view }
const sortedIds = [];     // the ids of the cards, in their order on the page
let control = false;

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

function matches(id) {
  const wanted = searchElement.value.trim().toLowerCase();
  return wanted === "" || id.toLowerCase().includes(wanted);
}

async function drive(machine, unit, bit, on, button) {
  button.disabled = true;
  try {
    const response = await fetch("/api/fleet/" + machine + "/units/" + unit + "/dout/" + bit, {
      method: "PUT", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ on }),
    });
    const answer = await response.json().catch(() => ({}));
    showMessage(response.ok ? "" : answer.error || ("the service answered " + response.status));
  } catch (error) {
    showMessage("the service cannot be reached: " + error.message);
  } finally {
    button.disabled = false;
  }
}

function buildUnit(machine, number) {
  const id = "m-" + machine + "-u" + number;
  const state = make("span", { class: "unit-state", id: id + "-state", text: "unknown" });
  const lamps = [];
  for (let bit = 15; bit >= 0; bit--) {
    lamps[bit] = make("i", { class: "lamp", id: id + "-in-" + bit, title: "input " + bit,
                             text: String(bit) });
  }
  const outs = [];
  for (let bit = 7; bit >= 0; bit--) {
    const attributes = { class: "out", id: id + "-out-" + bit, title: "output " + bit,
                         text: String(bit) };
    if (control) {
      const button = make("button", Object.assign(attributes, { class: "out switch",
                                                                "aria-pressed": "false" }));
      button.addEventListener("click", () => drive(machine, number, bit,
                                                   button.getAttribute("aria-pressed") !== "true",
                                                   button));
      outs[bit] = button;
    } else {
      outs[bit] = make("i", Object.assign(attributes, { class: "out lamp" }));
    }
  }
  const element = make("div", { class: "fleet-unit", id, "data-state": "unknown" }, [
    make("span", { class: "name", text: "Unit " + number }), state,
    make("span", { class: "name", text: "inputs" }),
    make("span", { class: "bits" }, lamps.slice().reverse()),
    make("span", { class: "name", text: "outputs" }),
    make("span", { class: "bits" }, outs.slice().reverse()),
  ]);
  return { element, state, lamps, outs, din: null, dout: null };
}

// The card's place: the machines in the order of their ids. A whole fleet comes in that order,
// so most cards go at the end.
function insertCard(id, element) {
  if (sortedIds.length === 0 || sortedIds[sortedIds.length - 1] < id) {
    sortedIds.push(id);
    machinesElement.append(element);
    return;
  }
  let low = 0;
  let high = sortedIds.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (sortedIds[middle] < id) low = middle + 1;
    else high = middle;
  }
  machinesElement.insertBefore(element, cards.get(sortedIds[low]).element);
  sortedIds.splice(low, 0, id);
}

function removeCard(id) {
  const card = cards.get(id);
  if (!card) return;
  card.element.remove();
  cards.delete(id);
  let low = 0;
  let high = sortedIds.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (sortedIds[middle] < id) low = middle + 1;
    else high = middle;
  }
  if (sortedIds[low] === id) sortedIds.splice(low, 1);
}

function cardOf(id) {
  let card = cards.get(id);
  if (card) return card;
  const status = make("span", { class: "status", text: "unknown" });
  const body = make("div", { class: "units" });
  const element = make("section", { class: "machine", id: "m-" + id, "data-status": "unknown" },
                       [make("h2", {}, [make("span", { class: "machine-id", text: id }), status]),
                        body]);
  element.hidden = !matches(id);
  card = { element, status, body, units: new Map() };
  insertCard(id, element);
  cards.set(id, card);
  return card;
}

function setBits(elements, before, after, count) {
  for (let bit = 0; bit < count; bit++) {
    const on = after !== null && ((after >> bit) & 1) === 1;
    const was = before !== null && ((before >> bit) & 1) === 1;
    if (on === was && before !== null) continue;
    elements[bit].classList.toggle("on", on);
    if (elements[bit].tagName === "BUTTON") {
      elements[bit].setAttribute("aria-pressed", on ? "true" : "false");
    }
  }
}

// What changed, set; what did not, left alone: a frame names a machine with all its units, and
// the page is kept to the changes.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function renderMachine(machine) {
  if (machine.gone) {
    removeCard(machine.id);
    return;
  }
  const card = cardOf(machine.id);
  const status = machine.status || "unknown";
  setAttribute(card.element, "data-status", status);
  setText(card.status, status);
  for (const unit of machine.units) {
    let view = card.units.get(unit.unit);
    if (!view) {
      view = buildUnit(machine.id, unit.unit);
      card.units.set(unit.unit, view);
      card.body.append(view.element);
    }
    const state = unit.state || "unknown";
    setAttribute(view.element, "data-state", state);
    setText(view.state, state + (unit.firmware ? " · firmware " + unit.firmware : ""));
    setBits(view.lamps, view.din, unit.din, 16);
    setBits(view.outs, view.dout, unit.dout, 8);
    view.din = unit.din;
    view.dout = unit.dout;
    if (unit.ts && view.element.getAttribute("data-ts") !== unit.ts) {
      view.element.setAttribute("data-ts", unit.ts);
      view.element.title = "last change " + unit.ts;
    }
    const enabled = control && state === "present" && status === "online";
    for (const out of view.outs) {
      if (out.tagName === "BUTTON" && out.disabled !== !enabled) out.disabled = !enabled;
    }
  }
}

function renderCount() {
  let online = 0;
  for (const card of cards.values()) {
    if (card.element.getAttribute("data-status") === "online") online++;
  }
  countElement.textContent = cards.size + " machines, " + online + " online";
}

function renderFrame(frame) {
  control = frame.control;
  if (frame.full) {
    const listed = new Set(frame.machines.map((machine) => machine.id));
    for (const id of Array.from(cards.keys())) {
      if (!listed.has(id)) removeCard(id);
    }
  }
  for (const machine of frame.machines) renderMachine(machine);
  renderCount();
  linkElement.classList.toggle("lost", frame.link !== "up");
  linkElement.textContent = frame.link === "up" ? "live" :
      "the broker is not reached: showing what was last known";
}

searchElement.addEventListener("input", () => {
  for (const [id, card] of cards) card.element.hidden = !matches(id);
});

async function explainLostLink() {
  linkElement.classList.add("lost");
  linkElement.textContent = feed.readyState === EventSource.CLOSED
      ? "not live: reload the page to try again" : "connection to the service lost, retrying…";
  try {
    const response = await fetch("/api/fleet");
    if (!response.ok) {
      const answer = await response.json().catch(() => ({}));
      showMessage(answer.error || ("the service answered " + response.status));
    }
  } catch (error) {
    showMessage("the service cannot be reached");
  }
}

const feed = new EventSource("/api/fleet/events");
feed.onmessage = (event) => renderFrame(JSON.parse(event.data));
feed.onerror = explainLostLink;
