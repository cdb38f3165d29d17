// An in-memory core for the flow canvas's commands and its one event, on top of
// the command double of ipcMock. Every test file that uses it also declares
//   vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
import { vi } from "vitest";
import { app_event_listen } from "../ipc";
import type { EventMap } from "../ipc";
import type { Flow, FlowStore, Run } from "../types";
import { answer, invoke, store } from "./ipcMock";
import type { Handlers } from "./ipcMock";

type Listener = (run: Run) => void;
type AnyListener = (payload: unknown) => void;

export interface CanvasCore {
  data: FlowStore;
  // Replace an entry to answer a command differently (a rejection, a late answer).
  handlers: Handlers;
  // The subscriptions to "run-state-changed"; `subscriptions` has those of every event.
  listeners: Set<Listener>;
  subscriptions: Map<keyof EventMap, Set<AnyListener>>;
  emit(run: Run): void;
  emitEvent<E extends keyof EventMap>(event: E, payload: EventMap[E]): void;
}

export const listen = vi.mocked(app_event_listen);

// Starts each test with no recorded calls.
export function canvasCore(initial: Partial<FlowStore>): CanvasCore {
  invoke.mockReset();
  listen.mockReset();
  const data = store(structuredClone(initial));
  const listeners = new Set<Listener>();
  const subscriptions = new Map<keyof EventMap, Set<AnyListener>>([
    ["run-state-changed", listeners as Set<AnyListener>],
    ["run-failed", new Set()],
  ]);
  const subscribers = (event: keyof EventMap) => {
    if (!subscriptions.has(event)) subscriptions.set(event, new Set());
    return subscriptions.get(event)!;
  };
  const handlers: Handlers = {
    get_flow_store: () => structuredClone(data),
    get_flow: ({ flowId }) => {
      if (!data.flows[flowId]) throw "Flow not found";
      return structuredClone(data.flows[flowId]);
    },
    update_flow: ({ flowId, flow }) => {
      data.flows[flowId] = structuredClone(flow) as Flow;
      return null;
    },
    get_latest_run: ({ flowId }) => {
      const runs = Object.values(data.runs).filter((r) => r.flow_id === flowId);
      if (runs.length === 0) throw "No runs found for this flow";
      return structuredClone(runs.reduce((a, b) => (b.created_at > a.created_at ? b : a)));
    },
    get_run: ({ runId }) => {
      if (!data.runs[runId]) throw "Run not found";
      return structuredClone(data.runs[runId]);
    },
    create_run_from_node: () => "run-new",
  };
  answer(handlers);
  listen.mockImplementation((async (event: keyof EventMap, listener: AnyListener) => {
    subscribers(event).add(listener);
    return () => subscribers(event).delete(listener);
  }) as unknown as typeof app_event_listen);
  const emitEvent = <E extends keyof EventMap>(event: E, payload: EventMap[E]) => {
    for (const listener of [...subscribers(event)]) listener(payload);
  };
  return {
    data,
    handlers,
    listeners,
    subscriptions,
    emit: (run) => emitEvent("run-state-changed", run),
    emitEvent,
  };
}
