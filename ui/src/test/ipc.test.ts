// The real command client against a small fake of the shell's bridge: what goes
// over the bridge for a command and for a subscription, and which handlers an
// event delivered by the shell reaches.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type * as Ipc from "../ipc";

// The bridge as the shell installs it: every call is kept, listen answers with
// the next id of `listenIds`, other calls with `answers[cmd]` (JSON text) or a
// rejection.
interface BridgeCall {
  cmd: string;
  args: unknown;
}

function installBridge(listenIds: number[] = [], answers: Record<string, string> = {}) {
  const calls: BridgeCall[] = [];
  const ids = [...listenIds];
  window.__FENMARLO__ = {
    invoke: async (cmd: string, argsJson: string) => {
      calls.push({ cmd, args: JSON.parse(argsJson) });
      if (cmd === "plugin:event|listen") return JSON.stringify(ids.shift());
      if (cmd === "plugin:event|unlisten") return "null";
      if (cmd in answers) return answers[cmd];
      throw new Error(`Command ${cmd} not found`);
    },
  };
  return calls;
}

// What the shell does to deliver an event to the page.
const deliver = (event: string, payload: unknown) => window.__fenmarloDeliver!(event, JSON.stringify(payload));

let ipc: typeof Ipc;

beforeEach(async () => {
  // A fresh module each time: its subscriptions live at module scope.
  vi.resetModules();
  ipc = await import("../ipc");
});

afterEach(() => {
  delete window.__FENMARLO__;
  delete window.__fenmarloDeliver;
  vi.restoreAllMocks();
});

describe("commands", () => {
  it("sends the name and the arguments as JSON text and resolves with the parsed answer", async () => {
    const calls = installBridge([], { get_flow: '{"name":"f","nodes":[],"edges":[]}', get_flow_store: "null" });
    await expect(ipc.ipc_invoke("get_flow", { flowId: "a\"b" })).resolves.toEqual({ name: "f", nodes: [], edges: [] });
    await expect(ipc.ipc_invoke("get_flow_store")).resolves.toBeNull();
    expect(calls).toEqual([
      { cmd: "get_flow", args: { flowId: 'a"b' } },
      { cmd: "get_flow_store", args: {} },
    ]);
  });

  it("rejects with the core's text itself, not with an Error", async () => {
    installBridge();
    window.__FENMARLO__!.invoke = async () => {
      throw new Error("Flow not found");
    };
    await expect(ipc.ipc_invoke("get_flow", { flowId: "x" })).rejects.toBe("Flow not found");
    window.__FENMARLO__!.invoke = () => Promise.reject("plain text");
    await expect(ipc.ipc_invoke("delete_flow", { flowId: "x" })).rejects.toBe("plain text");
  });

  it("rejects when the shell installed no bridge", async () => {
    await expect(ipc.ipc_invoke("get_flow_store")).rejects.toBe("The application bridge is not available");
  });
});

describe("events", () => {
  it("reaches the one handler of an event, with the parsed payload, and no handler of another event", async () => {
    const calls = installBridge([3, 4]);
    const runs: unknown[] = [];
    const failures: unknown[] = [];
    await ipc.app_event_listen("run-state-changed", (run) => runs.push(run));
    await ipc.app_event_listen("run-failed", (failure) => failures.push(failure));
    expect(calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: "run-state-changed" } },
      { cmd: "plugin:event|listen", args: { event: "run-failed" } },
    ]);

    deliver("run-state-changed", { id: "r1", edge_values: [] });
    expect(runs).toEqual([{ id: "r1", edge_values: [] }]);
    expect(failures).toEqual([]);
    deliver("store-save-failed", { error: "disk full" });
    expect(runs).toHaveLength(1);
    expect(failures).toEqual([]);
  });

  it("reaches every handler of an event, in the order they subscribed", async () => {
    installBridge([1, 2]);
    const seen: string[] = [];
    await ipc.app_event_listen("run-failed", (f) => seen.push(`first ${f.error}`));
    await ipc.app_event_listen("run-failed", (f) => seen.push(`second ${f.error}`));
    deliver("run-failed", { run_id: "r", flow_id: "f", error: "boom" });
    expect(seen).toEqual(["first boom", "second boom"]);
  });

  it("unlistens with the id its own subscription was given, and only that handler stops", async () => {
    const calls = installBridge([7, 12]);
    const seen: string[] = [];
    const stopFirst = await ipc.app_event_listen("run-failed", () => seen.push("first"));
    const stopSecond = await ipc.app_event_listen("run-failed", () => seen.push("second"));

    stopFirst();
    expect(calls[calls.length - 1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "run-failed", eventId: 7 } });
    deliver("run-failed", { run_id: "r", flow_id: "f", error: "e" });
    expect(seen).toEqual(["second"]);

    stopSecond();
    expect(calls[calls.length - 1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "run-failed", eventId: 12 } });
    deliver("run-failed", { run_id: "r", flow_id: "f", error: "e" });
    expect(seen).toEqual(["second"]);
  });

  it("a handler that unlistens while the event is delivered does not keep the others from it", async () => {
    installBridge([1, 2]);
    const seen: string[] = [];
    const stop = await ipc.app_event_listen("run-failed", () => {
      seen.push("first");
      stop();
    });
    await ipc.app_event_listen("run-failed", () => seen.push("second"));
    deliver("run-failed", { run_id: "r", flow_id: "f", error: "e" });
    deliver("run-failed", { run_id: "r", flow_id: "f", error: "e" });
    expect(seen).toEqual(["first", "second", "second"]);
  });

  it("logs a failed unlisten and does not throw", async () => {
    installBridge([5]);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const stop = await ipc.app_event_listen("store-save-failed", () => {});
    window.__FENMARLO__!.invoke = async () => {
      throw new Error("window is gone");
    };
    stop();
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to stop listening:", "window is gone"));
  });
});
