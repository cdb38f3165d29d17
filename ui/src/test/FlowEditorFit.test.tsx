// Fitting the view when the canvas measures its nodes late, as on a slow
// machine: the fitted view must hold every node, not only those measured first.
import { act, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { canvasCore } from "./canvasCore";
import { installCanvasDomStandIns } from "./reactFlowDom";
import { deferred } from "./ipcMock";
import { renderEditor } from "./renderFlow";
import type { Flow } from "../types";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
vi.mock("../editor/CodeEditor", () => import("./codeEditorStub"));

installCanvasDomStandIns();

const PANE = { width: 480, height: 600 };
const NODE = { width: 200, height: 100 };

// Sizes for the canvas box and its nodes; every other element keeps the
// one-pixel stand-in.
beforeAll(() => {
  const size = (element: HTMLElement, key: "width" | "height") => {
    if (element.classList.contains("react-flow__renderer")) return PANE[key];
    if (element.classList.contains("react-flow__node")) return NODE[key];
    return 1;
  };
  Object.defineProperties(HTMLElement.prototype, {
    offsetWidth: { configurable: true, get: function (this: HTMLElement) { return size(this, "width"); } },
    offsetHeight: { configurable: true, get: function (this: HTMLElement) { return size(this, "height"); } },
  });
});

// Resize reports, animation frames and the canvas's fit timer (100 ms) wait
// until the test lets them through; a browser runs frame callbacks first, then
// resize reports.
let frames: FrameRequestCallback[] = [];
let heldReports: (() => void)[] = [];
let dueFits: (() => void)[] = [];
// How many of the canvas's own one-millisecond timers have run: it hands out its
// instance from one, a moment after it has drawn its pane.
let canvasTimersRun = 0;

class HeldResizeObserver {
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe(target: Element) {
    heldReports.push(() => this.callback([{ target } as ResizeObserverEntry], this as unknown as ResizeObserver));
  }
  unobserve() {}
  disconnect() {}
}

beforeEach(() => {
  frames = [];
  heldReports = [];
  dueFits = [];
  canvasTimersRun = 0;
  vi.stubGlobal("ResizeObserver", HeldResizeObserver);
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  const realSetTimeout = globalThis.setTimeout;
  vi.spyOn(globalThis, "setTimeout").mockImplementation(((callback: () => void, delay?: number) => {
    if (delay === 1)
      return realSetTimeout(() => {
        callback();
        canvasTimersRun += 1;
      }, delay);
    if (delay !== 100) return realSetTimeout(callback, delay);
    dueFits.push(callback);
    return 0;
  }) as typeof setTimeout);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const flow: Flow = {
  name: "Late sizes",
  nodes: [
    { id: "trigger", type: "manualTriggerNode", position: { x: 0, y: 0 }, data: {} },
    // A tool node updates its own internals in a frame callback once drawn.
    { id: "tool", type: "mcpServerToolUseNode", position: { x: 300, y: 0 }, data: {} },
  ],
  edges: [],
};

function viewport() {
  const transform = document.querySelector<HTMLElement>(".react-flow__viewport")!.style.transform;
  const [x, y, zoom] = [...transform.matchAll(/-?[\d.]+(?:e-?\d+)?/g)].map((m) => Number(m[0]));
  return { x, y, zoom };
}

function allNodesInView() {
  const { x, y, zoom } = viewport();
  return flow.nodes.every((node) => {
    const left = node.position.x * zoom + x;
    const top = node.position.y * zoom + y;
    return left >= 0 && top >= 0 && left + NODE.width * zoom <= PANE.width && top + NODE.height * zoom <= PANE.height;
  });
}

const release = (held: (() => void)[]) =>
  act(() => {
    for (const run of held.splice(0)) run();
  });
const drawFrames = () => release(frames.splice(0).map((frame) => () => frame(performance.now())));

// Lets everything through, the way a browser goes on, until the view holds
// every node.
const expectAllNodesFitted = () =>
  waitFor(() => {
    release(dueFits);
    drawFrames();
    release(heldReports);
    expect(allNodesInView()).toBe(true);
  });

// When the fit comes due: with the load (in the turn that takes the flow, before
// the canvas has drawn it) or once the nodes are drawn, but not yet measured;
// and whether the canvas had initialised before the flow arrived.
it.each([
  { due: "with the load", canvasReadyFirst: false },
  { due: "with the load", canvasReadyFirst: true },
  { due: "once drawn", canvasReadyFirst: false },
])("fits every node when the fit comes due $due (canvas ready first: $canvasReadyFirst)", async ({ due, canvasReadyFirst }) => {
  const core = canvasCore({ flows: { f1: structuredClone(flow) } });
  const { get_flow: getFlow, get_latest_run: latestRun } = core.handlers;
  const flowAnswer = deferred<void>();
  core.handlers.get_flow = async (args) => {
    await flowAnswer.promise;
    return getFlow!(args);
  };
  // Asked in the same turn as the load takes the flow.
  core.handlers.get_latest_run = (args) => {
    if (due === "with the load") for (const fit of dueFits.splice(0)) fit();
    return latestRun!(args);
  };
  renderEditor("f1");
  if (canvasReadyFirst) await waitFor(() => expect(canvasTimersRun).toBeGreaterThan(0));
  flowAnswer.resolve();
  await waitFor(() => expect(document.querySelectorAll(".react-flow__node")).toHaveLength(flow.nodes.length));
  // The first frame measures only the tool node; the sizes of the others come
  // after it.
  release(dueFits);
  drawFrames();
  release(heldReports);
  await expectAllNodesFitted();
});
