import { describe, expect, it } from "vitest";
import { shortcutFor, type KeyLike } from "../../src/shell/keyboard";

function key(k: string, target: Element, extra: Partial<KeyLike> = {}): KeyLike {
  return { key: k, ctrlKey: true, altKey: false, metaKey: false, repeat: false, defaultPrevented: false, target, ...extra };
}

document.body.innerHTML = `<div id="plain"></div><input id="field"><div contenteditable="true" id="edit"></div><div data-remote-surface><span id="remote"></span></div>`;
const plain = document.getElementById("plain")!;
const field = document.getElementById("field")!;
const edit = document.getElementById("edit")!;
const remote = document.getElementById("remote")!;
const ctx = { dialogOpen: false, utility: false };

describe("shortcuts", () => {
  it.each([
    ["Ctrl+B", key("b", plain), ctx, "toggleSidebar"],
    ["Ctrl+B in a text field", key("b", field), ctx, null],
    ["Ctrl+B in an editable element", key("b", edit), ctx, null],
    ["Ctrl+B in utility mode", key("b", plain), { ...ctx, utility: true }, null],
    ["F11 in a text field", key("F11", field, { ctrlKey: false }), ctx, "fullscreen"],
    ["Ctrl+= in a text field", key("=", field), ctx, "zoomIn"],
    ["Ctrl++", key("+", plain), ctx, "zoomIn"],
    ["Ctrl+-", key("-", plain), ctx, "zoomOut"],
    ["Ctrl+0", key("0", plain), ctx, "actualSize"],
    ["Ctrl+[", key("[", plain), ctx, "back"],
    ["Ctrl+]", key("]", plain), ctx, "forward"],
    ["Ctrl+/", key("/", plain), ctx, "shortcuts"],
    ["Ctrl+,", key(",", plain), ctx, "settings"],
    ["any key under a dialog", key("F11", plain, { ctrlKey: false }), { ...ctx, dialogOpen: true }, null],
    ["Ctrl+0 under a dialog", key("0", plain), { ...ctx, dialogOpen: true }, null],
    ["with Alt", key("b", plain, { altKey: true }), ctx, null],
    ["with the command key", key("F11", plain, { metaKey: true, ctrlKey: false }), ctx, null],
    ["a repeat", key("=", plain, { repeat: true }), ctx, null],
    ["already handled", key("b", plain, { defaultPrevented: true }), ctx, null],
    ["inside the remote surface", key("F11", remote, { ctrlKey: false }), ctx, null],
    ["B without Ctrl", key("b", plain, { ctrlKey: false }), ctx, null],
  ])("%s", (_name, event, context, want) => {
    expect(shortcutFor(event, context)).toBe(want);
  });
});
