// The canvas of one flow: load, edit, track unsaved changes, save, and show
// the values of the flow's latest run while it goes on.
import { Background, ConnectionLineType, ReactFlow, applyEdgeChanges, applyNodeChanges } from "@xyflow/react";
import type { Connection, EdgeChange, NodeChange, ReactFlowInstance } from "@xyflow/react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ChangeEvent, MouseEvent, ReactNode, RefObject } from "react";
import { edgeTypes } from "./edges/edgeTypes";
import AddNodeMenu from "./AddNodeMenu";
import type { Point } from "./AddNodeMenu";
import { edgeToStored, flowToCanvas, newNode, snapToGrid, withConnection } from "./flow/canvas";
import type { CanvasEdge, CanvasNode } from "./flow/canvas";
import { changeReport, comparedForm, logChangeReport } from "./flow/compare";
import type { FlowState } from "./flow/compare";
import { overlayEdges, overlayNodes } from "./flow/overlay";
import { listenUntilStopped } from "./events";
import { ipc_invoke } from "./ipc";
import type { EventMap } from "./ipc";
import { askToDiscard, useLeaveGuard } from "./leaveGuard";
import { nodeTypes } from "./nodes/nodeTypes";
import { RunStartedContext } from "./nodes/runStarted";
import { UnsavedChangesContext } from "./nodes/unsavedChanges";
import { savesFailing } from "./SaveFailureNotice";
import { rememberFlowDraft, takeFlowDraft } from "./session";
import type { SidePanelHandle } from "./SidePanel";
import { failureMessage, useStatus } from "./StatusContext";
import type { Flow, Run } from "./types";

export interface FlowEditorProps {
  flowId: string;
  sidePanelRef: RefObject<SidePanelHandle | null>;
}

const GRID: [number, number] = [20, 20];
const PRO_OPTIONS = { hideAttribution: true };
const FIT_DELAY_MS = 100;

// The failure of the flow's last run, shown until the flow's next run starts.
interface RunFailure {
  runId: string;
  error: string;
}

// What the node components read from the canvas they are drawn on.
function NodeContexts(props: { hasUnsavedChanges: boolean; onRunStarted: (runId: string) => void; children: ReactNode }) {
  return (
    <UnsavedChangesContext.Provider value={props.hasUnsavedChanges}>
      <RunStartedContext.Provider value={props.onRunStarted}>{props.children}</RunStartedContext.Provider>
    </UnsavedChangesContext.Provider>
  );
}

// Of two runs of one flow, whether `a` was created after `b`.
function runIsNewer(a: Run, b: Run): boolean {
  return a.created_at > b.created_at;
}

export default function FlowEditor({ flowId, sidePanelRef }: FlowEditorProps) {
  const { setStatus } = useStatus();
  const setStatusRef = useRef(setStatus);
  setStatusRef.current = setStatus;

  const [nodes, setNodes] = useState<CanvasNode[]>([]);
  const [edges, setEdges] = useState<CanvasEdge[]>([]);
  const [flowName, setFlowName] = useState("");
  const [savedState, setSavedState] = useState<FlowState | null>(null);
  const [hasUnsavedChanges, setHasUnsavedChanges] = useState(false);
  // Until the stored flow has answered, the canvas is empty only because nothing
  // has arrived yet: saving it then would replace the stored flow with nothing.
  const [loading, setLoading] = useState(true);
  const [menuPoint, setMenuPoint] = useState<Point | null>(null);
  const [shownRun, setShownRun] = useState<Run | null>(null);
  const [runFailure, setRunFailure] = useState<RunFailure | null>(null);
  // The view is where loading puts it: fitted to the loaded nodes, or an empty
  // flow's default. Marked on the editor for the window tests, which click
  // inside the canvas only then.
  const [viewReady, setViewReady] = useState(false);
  const instanceRef = useRef<ReactFlowInstance<CanvasNode, CanvasEdge> | null>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  // The view is the one fitted at opening and the user has not taken it over
  // (pointer, wheel, an edit): a canvas that changes its size meanwhile is
  // fitted again. What takes room beside the canvas, such as the save notice
  // above it, may come after the first fit, and a window made larger should
  // show the whole flow larger.
  const keepFitted = useRef(false);
  const openFlowId = useRef(flowId);
  openFlowId.current = flowId;

  useEffect(() => {
    setNodes([]);
    setEdges([]);
    setFlowName("");
    setSavedState(null);
    setHasUnsavedChanges(false);
    setMenuPoint(null);
    setShownRun(null);
    setRunFailure(null);
    setLoading(true);
    setViewReady(false);
    keepFitted.current = false;

    // Answers and events that arrive after this flow was closed change nothing.
    let open = true;
    let fitTimer: ReturnType<typeof setTimeout> | undefined;

    // The canvas fits the nodes it has measured so far, and a node that updates
    // its own internals (the tool node does) makes a pending fit happen at once.
    // On a slow machine the other nodes may not have their size by then, or not
    // even be on the canvas yet, and would stay out of view; so the fit is asked
    // for only once the canvas is there, holds the loaded nodes and has measured
    // them all. The canvas's own fit on start is off: it fitted early to what it
    // had measured, and when it ended while this fit waited, it dropped this
    // fit's answer, so the view was never marked ready.
    const fitWhenMeasured = (loaded: number) => {
      const instance = instanceRef.current;
      const nodes = instance?.getNodes() ?? [];
      const measured = (node: CanvasNode) => {
        const size = instance?.getInternalNode(node.id)?.measured;
        return node.hidden === true || Boolean(size?.width && size?.height);
      };
      if (!instance || (loaded > 0 && nodes.length === 0) || !nodes.every(measured)) {
        fitTimer = setTimeout(() => fitWhenMeasured(loaded), FIT_DELAY_MS);
      } else {
        void instance.fitView().then(() => {
          if (!open) return;
          keepFitted.current = true;
          setViewReady(true);
        });
      }
    };

    const load = async () => {
      let flow: Flow;
      try {
        flow = await ipc_invoke("get_flow", { flowId });
      } catch (error) {
        if (!open) return;
        console.error("Failed to load flow:", error);
        setStatusRef.current(failureMessage("Failed to load flow", error), "error");
        setLoading(false);
        return;
      }
      if (!open) return;
      setLoading(false);
      const canvas = flowToCanvas(flow);
      // The unsaved canvas of a page that ended abnormally comes back as what it
      // was: changes against the stored flow, not yet saved.
      const draft = takeFlowDraft(flowId);
      setHasUnsavedChanges(false);
      setSavedState(canvas);
      setFlowName(draft ? draft.name : canvas.name);
      setNodes(draft ? draft.nodes : canvas.nodes);
      setEdges(draft ? draft.edges : canvas.edges);
      // A fit of no nodes waits for nodes to measure: it would zoom onto the
      // first node the user adds.
      if (canvas.nodes.length > 0) fitTimer = setTimeout(() => fitWhenMeasured(canvas.nodes.length), FIT_DELAY_MS);
      else setViewReady(true);

      try {
        const run = await ipc_invoke("get_latest_run", { flowId });
        if (!open) return;
        setShownRun(run);
        // Only while no newer run has made itself known meanwhile.
        if (run.error !== undefined) {
          const failure = { runId: run.id, error: run.error };
          setRunFailure((current) => current ?? failure);
        }
      } catch (error) {
        if (open) console.error("Failed to fetch latest run:", error);
      }
    };
    void load();

    const subscribe = <E extends keyof EventMap>(event: E, handler: (payload: EventMap[E]) => void) =>
      listenUntilStopped(event, handler, "Failed to listen for run updates:");
    const stopRunUpdates = subscribe("run-state-changed", (run) => {
      if (run.flow_id === flowId) {
        setShownRun(run);
        // A value of another run: a newer run has started.
        setRunFailure((current) => (current && current.runId !== run.id ? null : current));
      }
      void sidePanelRef.current?.loadFlows();
    });
    const stopRunFailures = subscribe("run-failed", (failure) => {
      if (failure.flow_id !== flowId) return;
      setRunFailure({ runId: failure.run_id, error: failure.error });
      // The failed run as stored, values and error, also when it announced no
      // value the canvas could show.
      ipc_invoke("get_run", { runId: failure.run_id }).then(
        (run) => {
          if (open) setShownRun((current) => (current && current.id !== run.id && runIsNewer(current, run) ? current : run));
        },
        (error) => console.error("Failed to fetch the failed run:", error),
      );
      // The runs list marks the failed run.
      void sidePanelRef.current?.loadFlows();
    });

    return () => {
      open = false;
      clearTimeout(fitTimer);
      stopRunUpdates();
      stopRunFailures();
    };
  }, [flowId, sidePanelRef]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    let size = [canvas.clientWidth, canvas.clientHeight];
    let frame = 0;
    const observer = new ResizeObserver(() => {
      const next = [canvas.clientWidth, canvas.clientHeight];
      if (next[0] === size[0] && next[1] === size[1]) return;
      size = next;
      if (!keepFitted.current) return;
      // The canvas has its own observer of its size: the fit comes after it has
      // taken the new size in. Until then the view is not where it will be.
      setViewReady(false);
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const instance = instanceRef.current;
        if (!keepFitted.current || !instance) return setViewReady(true);
        void instance.fitView().then(() => setViewReady(true));
      });
    });
    observer.observe(canvas);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, []);
  const stopKeepingFit = useCallback(() => {
    keepFitted.current = false;
  }, []);
  useEffect(() => {
    if (hasUnsavedChanges) keepFitted.current = false;
  }, [hasUnsavedChanges]);

  useEffect(() => {
    setNodes((current) => overlayNodes(current, shownRun));
    setEdges((current) => overlayEdges(current, shownRun));
  }, [shownRun]);

  const onRunStarted = useCallback(
    (runId: string) => setRunFailure((current) => (current && current.runId !== runId ? null : current)),
    [],
  );

  // Kept for a page that ends abnormally; without the run's values, which come
  // back with the run.
  useEffect(() => {
    if (!savedState) return;
    rememberFlowDraft(
      hasUnsavedChanges
        ? { flowId, name: flowName, nodes: overlayNodes(nodes, null), edges: overlayEdges(edges, null) }
        : null,
    );
  }, [flowId, flowName, nodes, edges, savedState, hasUnsavedChanges]);
  useEffect(() => () => rememberFlowDraft(null), []);

  const savedForm = useMemo(() => (savedState ? comparedForm(savedState) : null), [savedState]);
  useEffect(() => {
    if (!savedState || savedForm === null) return;
    const current = { name: flowName, nodes, edges };
    const differs = comparedForm(current) !== savedForm;
    setHasUnsavedChanges(differs);
    if (differs) logChangeReport(changeReport(savedState, current));
  }, [flowName, nodes, edges, savedState, savedForm]);

  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasNode>[]) => setNodes((current) => applyNodeChanges(changes, current)),
    [],
  );
  const onEdgesChange = useCallback(
    (changes: EdgeChange<CanvasEdge>[]) => setEdges((current) => applyEdgeChanges(changes, current)),
    [],
  );
  const onConnect = useCallback(
    (connection: Connection) => setEdges((current) => withConnection(current, connection)),
    [],
  );
  const onInit = useCallback((instance: ReactFlowInstance<CanvasNode, CanvasEdge>) => {
    instanceRef.current = instance;
  }, []);

  // Read by the guard, which keeps one identity while the view lives.
  const leaveState = useRef({ hasUnsavedChanges, flowName });
  leaveState.current = { hasUnsavedChanges, flowName };
  const mayLeave = useCallback(() => {
    const { hasUnsavedChanges, flowName } = leaveState.current;
    return !hasUnsavedChanges || askToDiscard(flowName);
  }, []);
  useLeaveGuard(mayLeave);

  const renameFlow = (event: ChangeEvent<HTMLInputElement>) => {
    setFlowName(event.target.value);
    setHasUnsavedChanges(true);
  };

  const openMenu = (event: MouseEvent) => {
    event.preventDefault();
    const bounds = canvasRef.current?.getBoundingClientRect();
    if (!bounds) return;
    setMenuPoint({ x: event.clientX - bounds.left, y: event.clientY - bounds.top });
  };

  // A press on a handle starts a connection. Left to its default it would also
  // extend the page's text selection over the canvas, and the next press inside
  // that selection would start dragging the text instead of a connection.
  const keepSelectionOnHandles = (event: MouseEvent) => {
    if (event.target instanceof Element && event.target.closest(".react-flow__handle")) event.preventDefault();
  };

  const closeMenu = useCallback(() => setMenuPoint(null), []);

  const addNode = (type: string) => {
    if (!menuPoint) return;
    const bounds = canvasRef.current?.getBoundingClientRect();
    const instance = instanceRef.current;
    const position =
      instance && bounds
        ? instance.screenToFlowPosition({ x: bounds.left + menuPoint.x, y: bounds.top + menuPoint.y })
        : snapToGrid(menuPoint, GRID);
    setNodes((current) => [...current, newNode(type, position, Date.now())]);
    setHasUnsavedChanges(true);
    setMenuPoint(null);
  };

  const canSave = hasUnsavedChanges && !loading;

  const save = async () => {
    const savedFlowId = flowId;
    const flow = { name: flowName, nodes, edges: edges.map(edgeToStored) };
    try {
      await ipc_invoke("update_flow", { flowId: savedFlowId, flow });
    } catch (error) {
      console.error("Failed to save changes:", error);
      setStatusRef.current(failureMessage("Failed to save changes", error), "error");
      return;
    }
    if (openFlowId.current === savedFlowId) {
      setSavedState({ name: flow.name, nodes: flow.nodes, edges });
      setHasUnsavedChanges(false);
    }
    if (!savesFailing()) setStatusRef.current("Changes saved successfully", "success");
    await sidePanelRef.current?.loadFlows();
  };

  return (
    <NodeContexts hasUnsavedChanges={hasUnsavedChanges} onRunStarted={onRunStarted}>
      <div className="relative w-full h-full" data-testid="flow-editor" data-view-ready={viewReady || undefined}>
        <div
          ref={canvasRef}
          className="absolute inset-0"
          onContextMenu={openMenu}
          onMouseDown={(event) => {
            stopKeepingFit();
            keepSelectionOnHandles(event);
          }}
          onWheel={stopKeepingFit}
        >
          <ReactFlow<CanvasNode, CanvasEdge>
            nodes={nodes}
            edges={edges}
            onNodesChange={onNodesChange}
            onEdgesChange={onEdgesChange}
            onConnect={onConnect}
            onInit={onInit}
            onPaneClick={closeMenu}
            nodeTypes={nodeTypes}
            edgeTypes={edgeTypes}
            connectionLineType={ConnectionLineType.SmoothStep}
            snapToGrid
            snapGrid={GRID}
            // A selected edge is drawn over the others, so its colour shows
            // also where it shares a path with them.
            elevateEdgesOnSelect
            proOptions={PRO_OPTIONS}
          >
            <Background />
          </ReactFlow>
        </div>
        <div className="absolute top-0 left-0 right-0 z-10 flex justify-between items-center p-2 pointer-events-none">
          <input
            className="pointer-events-auto border border-gray-300 rounded-md px-2 py-1 bg-white"
            aria-label="Flow name"
            value={flowName}
            onChange={renameFlow}
          />
          <button
            type="button"
            className={
              canSave
                ? "pointer-events-auto px-4 py-1 rounded-md bg-blue-500 hover:bg-blue-700 text-white"
                : "pointer-events-auto px-4 py-1 rounded-md bg-gray-300 text-gray-500 cursor-not-allowed"
            }
            disabled={!canSave}
            onClick={save}
          >
            Save Changes
          </button>
        </div>
        {runFailure && (
          <div
            data-testid="run-failure"
            // Which run the notice is for, for the window tests: one run's
            // failure may replace another's without the notice ever leaving.
            data-run-id={runFailure.runId}
            role="alert"
            className="absolute top-12 left-2 right-2 z-10 max-h-32 overflow-auto rounded-md border border-red-300 bg-red-50 px-3 py-1 text-sm text-red-700 whitespace-pre-wrap break-words"
          >
            Run failed: {runFailure.error}
          </div>
        )}
        {menuPoint && <AddNodeMenu point={menuPoint} canvasRef={canvasRef} onChoose={addNode} onClose={closeMenu} />}
      </div>
    </NodeContexts>
  );
}
