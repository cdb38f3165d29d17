import { useCallback, useEffect, useRef, useState } from "react";
import FlowEditor from "./FlowEditor";
import RunDetails from "./RunDetails";
import ServerEditor from "./ServerEditor";
import SidePanel from "./SidePanel";
import type { SidePanelHandle } from "./SidePanel";
import { useStatus } from "./StatusContext";
import StatusToast from "./StatusToast";
import { ipc_invoke, onCloseRequest } from "./ipc";
import SaveFailureNotice, { useSaveFailure } from "./SaveFailureNotice";
import { PAGE_RELOADED_MESSAGE, takePageReloadedMark } from "./pageReload";
import { LeaveGuardContext, askToDiscard, consultLeaveGuard } from "./leaveGuard";
import type { LeaveGuard } from "./leaveGuard";
import { forgetSession, recallSession, rememberOpenItem } from "./session";
import type { OpenItemKind } from "./session";

// At most one id is non-empty; null before anything was chosen, "" after the
// chosen item was deleted.
interface Selection {
  flowId: string | null;
  serverId: string | null;
  runId: string | null;
}

const NOTHING: Selection = { flowId: null, serverId: null, runId: null };

type SelectionKey = keyof Selection;

const SELECTION_KEYS: Record<OpenItemKind, SelectionKey> = { flow: "flowId", server: "serverId", run: "runId" };

// What the close question names while saves fail: the changes since the last
// save that worked are in the store only, whatever the view shows.
const UNSAVED_STORE = "the store";

export default function App() {
  const [selection, setSelection] = useState<Selection>(NOTHING);
  const sidePanelRef = useRef<SidePanelHandle>(null);
  const { setStatus } = useStatus();
  const leaveGuard = useRef<LeaveGuard | null>(null);
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  // One subscription for the notice and the close question: what the notice
  // shows is what closing asks about.
  const saveFailure = useSaveFailure();
  const saveFailureRef = useRef(saveFailure);
  saveFailureRef.current = saveFailure;

  // Closing the window throws away what the shown view has not saved, and while
  // saves fail, what never reached the disk: one question either way.
  useEffect(
    () =>
      onCloseRequest(() => {
        const { mayLeave, asked } = consultLeaveGuard(leaveGuard.current);
        if (!mayLeave) return false;
        return asked || saveFailureRef.current === null || askToDiscard(UNSAVED_STORE);
      }),
    [],
  );

  // The shown view may refuse to be replaced (unsaved changes the user keeps).
  // Not asked when the chosen item is already shown, nor for the empty id that
  // follows the deletion of the shown item, which is gone whatever the answer.
  const select = useCallback((key: SelectionKey, id: string) => {
    if (selectionRef.current[key] === id) return;
    if (id !== "" && leaveGuard.current && !leaveGuard.current()) return;
    setSelection((s) => (s[key] === id ? s : { ...NOTHING, [key]: id }));
  }, []);
  const onFlowSelect = useCallback((id: string) => select("flowId", id), [select]);
  const onServerSelect = useCallback((id: string) => select("serverId", id), [select]);
  const onRunSelect = useCallback((id: string) => select("runId", id), [select]);

  // As after deleting the open flow in the side panel: nothing stays selected,
  // unless the user has chosen something else meanwhile.
  const onRunDeleted = useCallback(
    (id: string) => setSelection((s) => (s.runId === id ? { ...NOTHING, runId: "" } : s)),
    [],
  );

  // Before the open item is remembered below: a reloaded page shows again what
  // its predecessor showed, and the start-up choice of a flow then gives way.
  useEffect(() => {
    if (!takePageReloadedMark()) {
      forgetSession();
      return;
    }
    setStatus(PAGE_RELOADED_MESSAGE, "error");
    const open = recallSession();
    if (open) setSelection((s) => (s === NOTHING ? { ...NOTHING, [SELECTION_KEYS[open.kind]]: open.id } : s));
  }, [setStatus]);

  useEffect(() => {
    const { flowId, serverId, runId } = selection;
    if (flowId) rememberOpenItem({ kind: "flow", id: flowId });
    else if (serverId) rememberOpenItem({ kind: "server", id: serverId });
    else if (runId) rememberOpenItem({ kind: "run", id: runId });
    else rememberOpenItem(null);
  }, [selection]);

  useEffect(() => {
    ipc_invoke("get_flow_store").then(
      (store) => {
        const first = Object.keys(store.flows ?? {})[0];
        if (first === undefined) return;
        // A choice the user made while the answer was on its way wins.
        setSelection((s) => (s === NOTHING ? { ...NOTHING, flowId: first } : s));
      },
      (e) => console.error("Failed to load flow store:", e),
    );
  }, []);

  const { flowId, serverId, runId } = selection;
  return (
    // The page itself never scrolls: the side panel and the main area each
    // scroll on their own, so a tall view cannot take the panel with it.
    <div className="h-screen w-screen flex overflow-hidden">
      <StatusToast />
      <SidePanel
        ref={sidePanelRef}
        onFlowSelect={onFlowSelect}
        currentFlowId={flowId}
        onServerSelect={onServerSelect}
        currentServerId={serverId}
        onRunSelect={onRunSelect}
        currentRunId={runId}
      />
      {/* The save notice lasts, so it takes room above the view instead of
          covering part of it. */}
      <div className="flex-1 min-w-0 flex flex-col">
        <SaveFailureNotice reason={saveFailure} />
        <div className="flex-1 relative min-w-0 min-h-0 overflow-auto" data-testid="main-area">
          <LeaveGuardContext.Provider value={leaveGuard}>
            {flowId ? <FlowEditor flowId={flowId} sidePanelRef={sidePanelRef} /> : null}
            {serverId ? <ServerEditor serverId={serverId} sidePanelRef={sidePanelRef} /> : null}
            {runId ? <RunDetails runId={runId} sidePanelRef={sidePanelRef} onRunDeleted={onRunDeleted} /> : null}
          </LeaveGuardContext.Provider>
        </div>
      </div>
    </div>
  );
}
