// A stand-in for the core behind the mocked ipc module: answers commands from
// an in-memory store and lets a test send "run-state-changed" events.
import { vi } from "vitest";
import type { Flow, FlowStore, Run, Server } from "../types";

type Handler = (payload: Run) => void;

export interface FakeCore {
  store: FlowStore;
  invoke: ReturnType<typeof vi.fn>;
  listen: ReturnType<typeof vi.fn>;
  // Commands answered by the test itself instead (a rejection, a delayed answer).
  override: Map<string, (args: Record<string, unknown>) => Promise<unknown>>;
  emit(run: Run): void;
  listeners: Set<Handler>;
  stopped: number;
}

export function fakeCore(init: { flows?: Record<string, Flow>; servers?: Record<string, Server>; runs?: Record<string, Run> }): FakeCore {
  const core: FakeCore = {
    store: { app_version: "0.0.5", flows: init.flows ?? {}, servers: init.servers ?? {}, runs: init.runs ?? {} },
    override: new Map(),
    listeners: new Set(),
    stopped: 0,
    emit(run) {
      for (const handler of [...core.listeners]) handler(run);
    },
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      const override = core.override.get(cmd);
      if (override) return override(args);
      switch (cmd) {
        case "get_flow_store":
          return structuredClone(core.store);
        case "get_flow": {
          const flow = core.store.flows[args.flowId as string];
          if (!flow) throw "Flow not found";
          return structuredClone(flow);
        }
        case "update_flow":
          core.store.flows[args.flowId as string] = structuredClone(args.flow) as Flow;
          return null;
        case "get_latest_run": {
          const runs = Object.values(core.store.runs).filter((r) => r.flow_id === args.flowId);
          if (runs.length === 0) throw "No runs found for this flow";
          return structuredClone(runs.sort((a, b) => (a.created_at < b.created_at ? -1 : 1)).at(-1));
        }
        case "create_run_from_node":
          return "run-new";
        default:
          throw `Command ${cmd} not found`;
      }
    }),
    listen: vi.fn(async (_event: string, handler: Handler) => {
      core.listeners.add(handler);
      return () => {
        core.listeners.delete(handler);
        core.stopped++;
      };
    }),
  };
  return core;
}

// The mocked modules read the core of the running test through these.
let current: FakeCore | null = null;
export function installFakeCore(init: Parameters<typeof fakeCore>[0]): FakeCore {
  current = fakeCore(init);
  return current;
}
const core = () => {
  if (!current) throw new Error("no fake core installed");
  return current;
};

export const fakeIpcModule = {
  ipc_invoke: (...args: unknown[]) => core().invoke(...args),
  app_event_listen: (...args: unknown[]) => core().listen(...args),
};

export const setStatus = vi.fn();
export const fakeStatusModule = {
  useStatus: () => ({ status: { message: "", type: null }, setStatus, clearStatus: () => {} }),
};
