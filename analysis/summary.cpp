// Analysis of a record: summary (see the header).
