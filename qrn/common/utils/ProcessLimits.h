#pragma once

// Raises the soft open-file limit to the hard one; 0, or the errno of the failure.
int raiseOpenFileLimit();
