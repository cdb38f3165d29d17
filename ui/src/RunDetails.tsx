import { useEffect, useState } from "react";
import { ipc_invoke } from "./ipc";
import type { SidePanelRef } from "./SidePanel";
import { failureMessage, useStatus } from "./StatusContext";
import type { EdgeValue, Run } from "./types";

export interface RunDetailsProps {
  runId: string;
  sidePanelRef: SidePanelRef;
  // After "Delete Run" has deleted the run and the lists were reloaded.
  onRunDeleted: (runId: string) => void;
}

// The run on screen, with the id it was fetched for.
interface Shown {
  runId: string;
  run: Run;
}

const localTime = (text: string) => new Date(text).toLocaleString();

export default function RunDetails({ runId, sidePanelRef, onRunDeleted }: RunDetailsProps) {
  const { setStatus } = useStatus();
  const [shown, setShown] = useState<Shown | null>(null);

  useEffect(() => {
    let selected = true;
    ipc_invoke("get_run", { runId }).then(
      (run) => {
        if (selected) setShown({ runId, run });
      },
      (e) => {
        console.error("Error fetching run:", e);
        if (selected) setStatus(failureMessage("Error fetching run", e), "error");
      },
    );
    return () => {
      selected = false;
    };
    // setStatus keeps its identity, so only a new id fetches again.
  }, [runId, setStatus]);

  // A run fetched for an earlier selection is never shown as the selected one,
  // and "Delete Run" is offered only for the run on screen.
  const run = shown && shown.runId === runId ? shown.run : null;
  if (!run) return <div>Loading...</div>;

  const deleteRun = async () => {
    const id = runId;
    try {
      await ipc_invoke("delete_run", { runId: id });
    } catch (e) {
      console.error("Error deleting run:", e);
      setStatus(failureMessage("Error deleting run", e), "error");
      return;
    }
    await sidePanelRef.current?.loadFlows();
    setShown((s) => (s && s.runId === id ? null : s));
    onRunDeleted(id);
  };

  // A sorted copy; sort is stable, so equal numbers keep the recorded order.
  const values = [...run.edge_values].sort((a, b) => a.sequence - b.sequence);

  return (
    // The header stays in place while a long list of values scrolls below it.
    <div className="p-4 w-full h-full flex flex-col">
      <div className="flex justify-between items-center mb-4">
        <h1 className="text-2xl font-bold">Run Details</h1>
        <button
          type="button"
          className="px-4 py-2 bg-red-500 text-white rounded hover:bg-red-600 transition-colors"
          onClick={deleteRun}
        >
          Delete Run
        </button>
      </div>
      <div className="flex-1 min-h-0 overflow-y-auto" data-testid="run-details-scroll">
        <p className="mb-4">Created at: {localTime(run.created_at)}</p>
        {run.error !== undefined && (
          <div data-testid="run-error" className="mb-4 p-2 rounded-md border border-red-300 bg-red-50 text-red-700 whitespace-pre-wrap break-words">
            Run failed: {run.error}
          </div>
        )}
        <div className="space-y-4">
          <h2 className="text-xl font-semibold">Edge Values</h2>
          {values.map((value, i) => (
            <EdgeValueCard key={i} value={value} />
          ))}
        </div>
      </div>
    </div>
  );
}

function EdgeValueCard({ value: ev }: { value: EdgeValue }) {
  return (
    <div data-testid="edge-value-card" className="border border-gray-200 rounded-md p-4">
      <div className="flex justify-between items-start mb-2">
        <div>
          <h3 className="font-medium">Edge: {ev.edge_id}</h3>
          <p className="text-sm text-gray-600">
            From: {ev.source_node} ({ev.source_handle})
          </p>
          <p className="text-sm text-gray-600">
            To: {ev.target_node} ({ev.target_handle})
          </p>
        </div>
        <div className="text-sm text-gray-500">
          <p>Sequence: {ev.sequence}</p>
          <p>Time: {localTime(ev.timestamp)}</p>
        </div>
      </div>
      <div className="mt-2">
        <p className="text-sm font-medium text-gray-600">Value:</p>
        <pre className="text-sm whitespace-pre-wrap break-all overflow-x-auto mt-1 bg-gray-50 p-2 rounded">
          {JSON.stringify(ev.value, null, 2)}
        </pre>
      </div>
    </div>
  );
}
