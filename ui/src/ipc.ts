// The page's only way to the core: named commands with one JSON argument object,
// and the one event. Components import from here and never touch the bridge, so
// tests replace this module as a whole.
import type { Flow, FlowStore, Run, Server } from "./types";

export interface CommandMap {
  get_flow_store: { args: Record<string, never>; result: FlowStore };
  get_flow: { args: { flowId: string }; result: Flow };
  create_flow: { args: { name: string }; result: string };
  update_flow: { args: { flowId: string; flow: unknown }; result: null };
  delete_flow: { args: { flowId: string }; result: null };
  get_server: { args: { serverId: string }; result: Server };
  create_server: { args: { name: string }; result: string };
  update_server: { args: { serverId: string; server: unknown }; result: null };
  delete_server: { args: { serverId: string }; result: null };
  get_run: { args: { runId: string }; result: Run };
  get_latest_run: { args: { flowId: string }; result: Run };
  delete_run: { args: { runId: string }; result: null };
  create_run_from_node: { args: { nodeId: string }; result: string };
  populate_tools: { args: { serverId: string }; result: null };
}

export interface RunFailed {
  run_id: string;
  flow_id: string;
  error: string;
}

export interface EventMap {
  "run-state-changed": Run;
  "store-save-failed": { error: string };
  "store-saved": Record<string, never>;
  "run-failed": RunFailed;
}

// Installed by the shell into the top frame of the application's own page only.
// `invoke` resolves with the answer's JSON text and rejects with an Error whose
// message is the core's error text.
interface Bridge {
  invoke(cmd: string, argsJson: string): Promise<string>;
}

declare global {
  interface Window {
    __FENMARLO__?: Bridge;
    __fenmarloDeliver?: (event: string, payloadJson: string) => void;
    __fenmarloMayClose?: () => boolean;
  }
}

function bridge(): Bridge {
  const b = window.__FENMARLO__;
  if (!b) throw "The application bridge is not available";
  return b;
}

async function call(cmd: string, args: unknown): Promise<unknown> {
  let text: string;
  try {
    text = await bridge().invoke(cmd, JSON.stringify(args ?? {}));
  } catch (e) {
    // Callers log and show the core's text itself, as a plain string.
    throw e instanceof Error ? e.message : e;
  }
  return JSON.parse(text);
}

export function ipc_invoke<K extends keyof CommandMap>(
  cmd: K,
  ...args: CommandMap[K]["args"] extends Record<string, never> ? [] : [CommandMap[K]["args"]]
): Promise<CommandMap[K]["result"]> {
  return call(cmd, args[0] ?? {}) as Promise<CommandMap[K]["result"]>;
}

type Handler = (payload: unknown) => void;
const listeners = new Map<string, Map<number, Handler>>();

window.__fenmarloDeliver = (event: string, payloadJson: string) => {
  const handlers = listeners.get(event);
  if (!handlers || handlers.size === 0) return;
  const payload = JSON.parse(payloadJson);
  for (const handler of [...handlers.values()]) handler(payload);
};

// Subscribes through the shell's event plug-in; resolves with the function that
// ends the subscription.
export async function app_event_listen<E extends keyof EventMap>(
  event: E,
  handler: (payload: EventMap[E]) => void,
): Promise<() => void> {
  const eventId = (await call("plugin:event|listen", { event })) as number;
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(eventId, handler as Handler);
  return () => {
    handlers!.delete(eventId);
    call("plugin:event|unlisten", { event, eventId }).catch((e) =>
      console.error("Failed to stop listening:", e),
    );
  };
}

// The shell asks before its window closes (the window manager's close request):
// `guard` answers whether it may, asking the user first where something would be
// lost. Without a guard the window closes at once. Returns the function that
// removes the guard.
export function onCloseRequest(guard: () => boolean): () => void {
  window.__fenmarloMayClose = guard;
  return () => {
    if (window.__fenmarloMayClose === guard) delete window.__fenmarloMayClose;
  };
}
