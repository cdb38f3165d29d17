import { useStatus } from "./StatusContext";

function backgroundClass(type: string): string {
  switch (type) {
    case "success":
      return "bg-green-500";
    case "error":
      return "bg-red-500";
    case "warning":
      return "bg-yellow-500";
    default:
      return "bg-blue-500";
  }
}

export default function StatusToast() {
  const { status } = useStatus();
  if (!status.type) return null;
  return (
    <div
      data-testid="status-toast"
      className={`fixed top-0 left-1/2 transform -translate-x-1/2 mt-4 px-4 py-2 rounded-md z-2000 text-white ${backgroundClass(status.type)}`}
    >
      {status.message}
    </div>
  );
}
