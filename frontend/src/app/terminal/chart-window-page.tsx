/** The detached chart window's route; the chart screens come with the market screens. */
export function ChartWindowPage() {
  return (
    <main className="centered-page">
      <section className="card">
        <h1>Chart window</h1>
        <p className="muted">Charts are not part of this build yet; this window has nothing to show.</p>
      </section>
    </main>
  );
}
