/*
 * Lets a caller pass a client on for NOTIFY handling, returning no result.
 */
#pragma once
// Incoming NOTIFY.
typedef struct ns_client ns_client_t;
void ns_notify_start(ns_client_t *client);
