export function invoiceLabel(id: string): string {
  return `invoice ${id}`;
}
