// Test double for the command client: each test says how the core answers.
// Every test file that uses it also declares
//   vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
import { vi } from "vitest";
import { ipc_invoke } from "../ipc";
import type { CommandMap } from "../ipc";
import type { FlowStore } from "../types";

type Command = keyof CommandMap;
type Handler = (args: any) => unknown;
export type Handlers = Partial<Record<Command, Handler>>;

export const invoke = vi.mocked(ipc_invoke);

// Unknown commands reject, so an unexpected call shows up as a failure text.
export function answer(handlers: Handlers) {
  invoke.mockImplementation((async (cmd: Command, args?: unknown) => {
    const handler = handlers[cmd];
    if (!handler) throw `no answer for ${cmd}`;
    return handler(args);
  }) as typeof ipc_invoke);
}

export function argsOf(cmd: Command): unknown[] {
  return invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function store(parts: Partial<FlowStore>): FlowStore {
  return { app_version: "0.0.5", flows: {}, servers: {}, runs: {}, ...parts };
}

// An in-memory core for the side panel's commands; new ids are "new-1", "new-2", ...
export function fakeCore(initial: Partial<FlowStore>): { data: FlowStore; handlers: Handlers } {
  const data = store(structuredClone(initial));
  let next = 0;
  const handlers: Handlers = {
    get_flow_store: () => structuredClone(data),
    create_flow: ({ name }) => {
      const id = `new-${++next}`;
      data.flows[id] = { name, nodes: [], edges: [] };
      return id;
    },
    create_server: ({ name }) => {
      const id = `new-${++next}`;
      data.servers[id] = { name, command: "", args: [], env: {}, tools: null };
      return id;
    },
    delete_flow: ({ flowId }) => (delete data.flows[flowId], null),
    delete_server: ({ serverId }) => (delete data.servers[serverId], null),
    delete_run: ({ runId }) => (delete data.runs[runId], null),
  };
  return { data, handlers };
}
