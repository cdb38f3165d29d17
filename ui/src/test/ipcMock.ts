// Test double for the command client: each test says how the core answers.
// Every test file that uses it also declares
//   vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
import { vi } from "vitest";
import { ipc_invoke } from "../ipc";
import type { CommandMap } from "../ipc";
import type { FlowStore } from "../types";

type Command = keyof CommandMap;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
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
