import type { SidePanelRef } from "./SidePanel";

// Stands in for the flow canvas until it lands.
export default function FlowEditor(_props: { flowId: string; sidePanelRef: SidePanelRef }) {
  return <div />;
}
