// Keeps a manual positions refresh from rolling back an order the user submitted while the
// refresh was in flight: the refresh takes a token first, and its snapshot is reconciled only
// when no submission happened after that token was taken.

export interface SubmissionGuard {
  /** Taken before a manual positions read. */
  manualSnapshotToken(): number;
  /** Called when an order is submitted. */
  noteSubmission(): void;
  /** True when the snapshot read under `token` is still the newest picture. */
  manualReconciled(token: number): boolean;
}

export function createSubmissionGuard(): SubmissionGuard {
  let submissions = 0;
  return {
    manualSnapshotToken: () => submissions,
    noteSubmission: () => {
      submissions += 1;
    },
    manualReconciled: (token) => token === submissions,
  };
}

export const submissionGuard = createSubmissionGuard();
