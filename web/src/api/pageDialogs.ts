import { showFileChooser, type ChooserRequest, type ShownChooser } from "../components/FileChooser";
import { poll } from "./call";
import type { Args, Method, Reply } from "./methods";

// Browser mode has no window to hold a file dialog: while a call that may open one is under way,
// the page asks the service for its open dialog request and draws the chooser; the service
// checks the answer and hands it to the waiting call as the window's dialog would.
export type Rpc = <M extends Method>(method: M, args: Args<M>) => Promise<Reply<M>>;

export const pollDelay = 250;

let calls = 0;
let running = false;
let shown: (ShownChooser & { id: string }) | null = null;
// answered here: a poll sent before the answer may still name it
const done = new Set<string>();
let lastFolder = "";

function open(request: ChooserRequest, rpc: Rpc) {
  const finish = () => {
    done.add(request.id);
    if (shown?.id === request.id) {
      shown.close();
      shown = null;
    }
  };
  const chooser = showFileChooser({
    request,
    start: lastFolder,
    list: async (path, hidden) => rpc("BrowseFolder", [path, hidden]),
    choose: async (path) => {
      await rpc("AnswerFileDialog", [request.id, path]);
      finish();
    },
    cancel: () => {
      rpc("AnswerFileDialog", [request.id, ""]).catch(() => undefined);
      finish();
    },
    onFolder: (path) => {
      lastFolder = path;
    },
  });
  shown = { ...chooser, id: request.id };
}

function watch(rpc: Rpc) {
  if (running) return;
  running = true;
  poll(async () => {
    try {
      const request = await rpc("PendingFileDialog", []);
      if (request && !done.has(request.id) && shown?.id !== request.id) {
        shown?.close();
        open(request, rpc);
      } else if (!request) {
        // nothing open: an answered request can no longer come back late
        done.clear();
        if (shown) {
          // the asking call ended without an answer from here
          shown.close();
          shown = null;
        }
      }
    } catch {
      // the gate closed or the transport went: the next round asks again
    }
    if (calls > 0 || shown) return true;
    running = false;
    return false;
  }, pollDelay);
}

// Runs a call that may open a file dialog, drawing the dialogs it asks for meanwhile.
export async function withPageDialogs<T>(run: () => Promise<T>, rpc: Rpc): Promise<T> {
  calls++;
  watch(rpc);
  try {
    return await run();
  } finally {
    calls--;
  }
}
